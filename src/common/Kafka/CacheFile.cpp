#include "common/Kafka/CacheFile.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include "common/utils/JsonText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Common::Kafka {

namespace {

constexpr const char* TOPIC_NAME_KEY = "topicName";
constexpr const char* STREAM_DATA_KEY = "streamData";
// Present only for a message of a topic that is no longer registered, once a
// pass has tried it; files without it (every file of earlier versions) count 0.
constexpr const char* TRIED_PASSES_KEY = "triedPasses";

// Bytes that stand for themselves inside a JSON string, both when written
// (nlohmann's dump without ASCII escaping) and when read: printable ASCII
// except the quote and the backslash.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  }
  return plain;
}
constexpr std::array<bool, 256> PLAIN = MakePlainTable();

// Message texts are JSON themselves, so a quote comes every few bytes: the
// bytes between two escapes are found and copied 16 at a time.
constexpr std::size_t BLOCK = 16;

// Which of the 16 bytes at `p` are quotes, backslashes, control characters
// (below 0x20) and bytes from 0x80: bit i stands for byte i.
struct BlockMasks {
  unsigned quote;
  unsigned backslash;
  unsigned control;
  unsigned high;
};

#if defined(__SSE2__)
BlockMasks ClassifyBlock(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  return {mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'))), mask(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
          mask(_mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl)), mask(bytes)};
}
#else
BlockMasks ClassifyBlock(const char* p) {
  BlockMasks masks{};
  for (unsigned i = 0; i < BLOCK; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    masks.quote |= static_cast<unsigned>(c == '"') << i;
    masks.backslash |= static_cast<unsigned>(c == '\\') << i;
    masks.control |= static_cast<unsigned>(c < 0x20) << i;
    masks.high |= static_cast<unsigned>(c >= 0x80) << i;
  }
  return masks;
}
#endif

// Length of the well-formed UTF-8 sequence at `at` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  if (byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// Characters that a byte takes inside a JSON string as nlohmann's dump writes
// it (without ASCII escaping): 1, 2 for the short escapes, 6 for the other
// control characters; bytes from 0x80 count 1 and are checked as UTF-8.
constexpr std::array<std::uint8_t, 256> MakeWidthTable() {
  std::array<std::uint8_t, 256> width{};
  for (int c = 0; c < 256; ++c) {
    width[static_cast<std::size_t>(c)] = c < 0x20 ? 6 : 1;
  }
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) {
    width[c] = 2;
  }
  return width;
}
constexpr std::array<std::uint8_t, 256> WIDTH = MakeWidthTable();

// Length of the text written as a JSON string, quotes included; nullopt when
// the text is not valid UTF-8 (left to the library's replacing writer).
std::optional<std::size_t> JsonStringLength(std::string_view text) {
  std::size_t length = 2 + text.size();
  std::size_t i = 0;
  const auto step = [&]() {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t sequence = Utf8SequenceLength(text, i);
      i += sequence;
      return sequence != 0;
    }
    length += WIDTH[c] - 1U;
    ++i;
    return true;
  };
  while (i + BLOCK <= text.size()) {
    const BlockMasks masks = ClassifyBlock(text.data() + i);
    if ((masks.control | masks.high) == 0) {
      length += static_cast<std::size_t>(std::popcount(masks.quote | masks.backslash));
      i += BLOCK;
      continue;
    }
    // A UTF-8 sequence may run past the block.
    for (const std::size_t stop = i + BLOCK; i < stop;) {
      if (!step()) {
        return std::nullopt;
      }
    }
  }
  while (i < text.size()) {
    if (!step()) {
      return std::nullopt;
    }
  }
  return length;
}

char* WriteEscape(char* out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  *out++ = '\\';
  switch (c) {
    case '"':
      *out++ = '"';
      break;
    case '\\':
      *out++ = '\\';
      break;
    case '\b':
      *out++ = 'b';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '\t':
      *out++ = 't';
      break;
    default:
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = HEX[c >> 4];
      *out++ = HEX[c & 0x0F];
      break;
  }
  return out;
}

// Writes the text as a JSON string exactly as nlohmann's dump writes it; the
// text has been measured (and checked) by JsonStringLength. Every byte left
// writes at least one, so a whole block may be copied while 16 bytes are
// left: what lies past the next escape is overwritten next.
char* WriteJsonString(char* out, std::string_view text) {
  *out++ = '"';
  const char* in = text.data();
  const char* const end = in + text.size();
  for (;;) {
    if (end - in >= static_cast<std::ptrdiff_t>(BLOCK)) {
      const BlockMasks masks = ClassifyBlock(in);
      const unsigned escaped = masks.quote | masks.backslash | masks.control;
      std::memcpy(out, in, BLOCK);
      if (escaped == 0) {
        in += BLOCK;
        out += BLOCK;
        continue;
      }
      const auto plain = static_cast<std::size_t>(std::countr_zero(escaped));
      in += plain;
      out += plain;
    } else {
      while (in != end && (PLAIN[static_cast<unsigned char>(*in)] || static_cast<unsigned char>(*in) >= 0x80)) {
        *out++ = *in++;
      }
      if (in == end) {
        break;
      }
    }
    out = WriteEscape(out, static_cast<unsigned char>(*in++));
  }
  *out++ = '"';
  return out;
}

char* WriteText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::string FormatWithLibrary(const std::vector<const KafkaMessage*>& messages) {
  nlohmann::json document;
  for (const KafkaMessage* message : messages) {
    nlohmann::json element = {{TOPIC_NAME_KEY, message->getTopicName()}, {STREAM_DATA_KEY, message->getMessage()}};
    if (message->getTriedPasses() > 0) {
      element[TRIED_PASSES_KEY] = message->getTriedPasses();
    }
    document.push_back(std::move(element));
  }
  return Utils::DumpJson(document, 2);
}

// Reader of the documents this unit writes, and of any JSON array of flat
// objects whose members are all strings. Gives up (nullopt) on anything
// else, which is then left to the full JSON parser.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : m_text(text) {}

  // Elements in order: (topic, data) or, for an element lacking one of them,
  // nothing.
  std::optional<std::size_t> Read(std::list<KafkaMessage>& messages) {
    SkipSpace();
    if (Take("null")) {
      SkipSpace();
      return AtEnd() ? std::optional<std::size_t>(0) : std::nullopt;
    }
    if (!Take('[')) {
      return std::nullopt;
    }
    std::size_t skipped = 0;
    SkipSpace();
    if (!Take(']')) {
      for (;;) {
        std::optional<std::string> topic;
        std::optional<std::string> data;
        std::uint64_t triedPasses = 0;
        if (!ReadObject(topic, data, triedPasses)) {
          return std::nullopt;
        }
        if (topic && data) {
          messages.emplace_back(std::move(*topic), std::move(*data), triedPasses);
        } else {
          ++skipped;
        }
        SkipSpace();
        if (Take(']')) {
          break;
        }
        if (!Take(',')) {
          return std::nullopt;
        }
        SkipSpace();
      }
    }
    SkipSpace();
    return AtEnd() ? std::optional<std::size_t>(skipped) : std::nullopt;
  }

 private:
  bool AtEnd() const { return m_at == m_text.size(); }
  void SkipSpace() {
    while (m_at < m_text.size() &&
           (m_text[m_at] == ' ' || m_text[m_at] == '\n' || m_text[m_at] == '\r' || m_text[m_at] == '\t')) {
      ++m_at;
    }
  }
  bool Take(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  bool Take(std::string_view word) {
    if (m_text.substr(m_at, word.size()) == word) {
      m_at += word.size();
      return true;
    }
    return false;
  }

  // A plain unsigned integer of up to 19 digits (which always fits); anything
  // else is left to the full parser.
  bool ReadCount(std::uint64_t& value) {
    const std::size_t start = m_at;
    value = 0;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(m_text[m_at] - '0');
      ++m_at;
    }
    const std::size_t digits = m_at - start;
    if (digits == 0 || digits > 19 || (digits > 1 && m_text[start] == '0')) {
      return false;
    }
    return m_at == m_text.size() || (m_text[m_at] != '.' && m_text[m_at] != 'e' && m_text[m_at] != 'E');
  }

  bool ReadObject(std::optional<std::string>& topic, std::optional<std::string>& data, std::uint64_t& triedPasses) {
    if (!Take('{')) {
      return false;
    }
    SkipSpace();
    if (Take('}')) {
      return true;
    }
    std::string key;
    for (;;) {
      key.clear();
      if (!ReadString(key)) {
        return false;
      }
      SkipSpace();
      if (!Take(':')) {
        return false;
      }
      SkipSpace();
      if (key == TRIED_PASSES_KEY && m_at < m_text.size() && m_text[m_at] != '"') {
        if (!ReadCount(triedPasses)) {
          return false;
        }
      } else {
        std::string value;
        if (!ReadString(value)) {
          return false;
        }
        // A repeated key keeps its last value, as with the full parser.
        if (key == TOPIC_NAME_KEY) {
          topic = std::move(value);
        } else if (key == STREAM_DATA_KEY) {
          data = std::move(value);
        } else if (key == TRIED_PASSES_KEY) {
          triedPasses = 0;  // a count that is not a number counts nothing
        }
      }
      SkipSpace();
      if (Take('}')) {
        return true;
      }
      if (!Take(',')) {
        return false;
      }
      SkipSpace();
    }
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  bool ReadHex4(std::uint32_t& value) {
    if (m_at + 4 > m_text.size()) {
      return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(m_text[m_at++]);
      if (digit < 0) {
        return false;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // Reads one escape sequence after its backslash (at `m_at`), giving its
  // code point (or the byte for the short escapes). False when malformed.
  bool ReadEscape(std::uint32_t& codePoint) {
    if (m_at >= m_text.size()) {
      return false;
    }
    const char escape = m_text[m_at++];
    switch (escape) {
      case '"':
      case '\\':
      case '/':
        codePoint = static_cast<unsigned char>(escape);
        return true;
      case 'b':
        codePoint = '\b';
        return true;
      case 'f':
        codePoint = '\f';
        return true;
      case 'n':
        codePoint = '\n';
        return true;
      case 'r':
        codePoint = '\r';
        return true;
      case 't':
        codePoint = '\t';
        return true;
      case 'u': {
        if (!ReadHex4(codePoint) || (codePoint >= 0xDC00 && codePoint <= 0xDFFF)) {
          return false;
        }
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!Take("\\u") || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
        }
        return true;
      }
      default:
        return false;
    }
  }

  static std::size_t Utf8Length(std::uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
  }

  static char* WriteUtf8(char* out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
      *out++ = static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
      *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
  }

  // A JSON string: first measured and checked, then decoded straight into a
  // string of its exact length. Runs without escapes are skipped and copied a
  // block at a time.
  bool ReadString(std::string& out) {
    if (!Take('"')) {
      return false;
    }
    const char* const base = m_text.data();
    const char* const textEnd = base + m_text.size();
    const std::size_t start = m_at;
    std::size_t length = 0;
    for (;;) {
      const char* in = base + m_at;
      if (textEnd - in >= static_cast<std::ptrdiff_t>(BLOCK)) {
        const BlockMasks masks = ClassifyBlock(in);
        const unsigned special = masks.quote | masks.backslash | masks.control | masks.high;
        if (special == 0) {
          m_at += BLOCK;
          length += BLOCK;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(special));
        m_at += plain;
        length += plain;
      } else {
        while (m_at < m_text.size() && PLAIN[static_cast<unsigned char>(m_text[m_at])]) {
          ++m_at;
          ++length;
        }
        if (m_at >= m_text.size()) {
          return false;
        }
      }
      const unsigned char c = static_cast<unsigned char>(m_text[m_at]);
      if (c == '"') {
        break;
      }
      if (c == '\\') {
        ++m_at;
        std::uint32_t codePoint = 0;
        if (!ReadEscape(codePoint)) {
          return false;
        }
        length += Utf8Length(codePoint);
      } else if (c >= 0x80) {
        const std::size_t sequence = Utf8SequenceLength(m_text, m_at);
        if (sequence == 0) {
          return false;
        }
        m_at += sequence;
        length += sequence;
      } else {
        return false;  // a raw control character
      }
    }
    const std::size_t end = m_at;
    out.resize(length);
    char* at = out.data();
    char* const outEnd = at + length;
    const char* in = base + start;
    const char* const inEnd = base + end;
    // Only escapes are left to find; a block is copied whole only where the
    // string has room for it.
    while (in != inEnd) {
      if (inEnd - in >= static_cast<std::ptrdiff_t>(BLOCK) && outEnd - at >= static_cast<std::ptrdiff_t>(BLOCK)) {
        const unsigned escapes = ClassifyBlock(in).backslash;
        std::memcpy(at, in, BLOCK);
        if (escapes == 0) {
          in += BLOCK;
          at += BLOCK;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(escapes));
        in += plain;
        at += plain;
      } else {
        while (in != inEnd && *in != '\\') {
          *at++ = *in++;
        }
        if (in == inEnd) {
          break;
        }
      }
      m_at = static_cast<std::size_t>(in - base) + 1;
      std::uint32_t codePoint = 0;
      ReadEscape(codePoint);  // checked above
      at = WriteUtf8(at, codePoint);
      in = base + m_at;
    }
    m_at = end + 1;
    return true;
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

std::size_t ParseWithLibrary(const std::string& content, std::list<KafkaMessage>& messages) {
  nlohmann::json document;
  try {
    document = Utils::ParseJson(content);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  std::size_t skipped = 0;
  for (const auto& element : document) {
    if (!element.is_object()) {
      ++skipped;
      continue;
    }
    const auto topic = element.find(TOPIC_NAME_KEY);
    const auto data = element.find(STREAM_DATA_KEY);
    if (topic == element.end() || data == element.end() || !topic->is_string() || !data->is_string()) {
      ++skipped;
      continue;
    }
    // A count that is not an unsigned integer counts nothing.
    const auto tried = element.find(TRIED_PASSES_KEY);
    const std::uint64_t triedPasses =
        tried != element.end() && tried->is_number_unsigned() ? tried->get<std::uint64_t>() : 0;
    messages.emplace_back(topic->get<std::string>(), data->get<std::string>(), triedPasses);
  }
  return skipped;
}

}  // namespace

// Written by hand because a cache file holds every message of a pass while
// sending is not possible: building a JSON tree first would copy each text
// twice more. The text is measured first and then written in place. The
// layout is exactly nlohmann's dump(2) of the same array; text that is not
// UTF-8 (a corrupt cache file read back) is left to the library, which writes
// U+FFFD in place of the bad bytes.
std::string FormatCacheFile(const std::vector<const KafkaMessage*>& messages) {
  if (messages.empty()) {
    return "null";
  }
  static constexpr std::string_view OPEN = "[\n";
  static constexpr std::string_view FIRST = "  {\n    \"streamData\": ";
  static constexpr std::string_view NEXT = ",\n  {\n    \"streamData\": ";
  static constexpr std::string_view BETWEEN = ",\n    \"topicName\": ";
  static constexpr std::string_view CLOSE_OBJECT = "\n  }";
  static constexpr std::string_view CLOSE = "\n]";
  // Members sort after "topicName" in the library's key order.
  static constexpr std::string_view TRIED = ",\n    \"triedPasses\": ";
  const auto triedText = [](const KafkaMessage* message) {
    return message->getTriedPasses() > 0 ? std::to_string(message->getTriedPasses()) : std::string();
  };

  std::size_t total = OPEN.size() + CLOSE.size() + FIRST.size() - NEXT.size();
  for (const KafkaMessage* message : messages) {
    const auto data = JsonStringLength(message->getMessage());
    const auto topic = JsonStringLength(message->getTopicName());
    if (!data || !topic) {
      return FormatWithLibrary(messages);
    }
    total += NEXT.size() + *data + BETWEEN.size() + *topic + CLOSE_OBJECT.size();
    if (const std::string tried = triedText(message); !tried.empty()) {
      total += TRIED.size() + tried.size();
    }
  }
  std::string out(total, '\0');
  char* at = WriteText(out.data(), OPEN);
  bool first = true;
  for (const KafkaMessage* message : messages) {
    at = WriteText(at, first ? FIRST : NEXT);
    first = false;
    at = WriteJsonString(at, message->getMessage());
    at = WriteText(at, BETWEEN);
    at = WriteJsonString(at, message->getTopicName());
    if (const std::string tried = triedText(message); !tried.empty()) {
      at = WriteText(at, TRIED);
      at = WriteText(at, tried);
    }
    at = WriteText(at, CLOSE_OBJECT);
  }
  WriteText(at, CLOSE);
  return out;
}

Utils::Descriptor OpenCacheFile(int directoryFd, const std::string& name, int& failure) {
  // Never waits to be opened: a pipe put in the file's place since it was
  // listed is refused below rather than hold the send thread.
  Utils::Descriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    failure = errno;
    return fd;
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = EINVAL;
    return Utils::Descriptor();
  }
  failure = 0;
  return fd;
}

int ReadOpenCacheFile(int fd, std::string& content) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return errno;
  }
  // Sized from the file and filled in place: the file is read once, with no
  // copy through a stream buffer. The spare byte lets the read that finds the
  // end come without growing (and so copying) the content.
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      content.resize(content.size() + 65536);  // the file grew since fstat
    }
    const ssize_t got = ::pread(fd, content.data() + filled, content.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return 0;
}

int ReadCacheFile(int directoryFd, const std::string& name, std::string& content) {
  int failure = 0;
  const Utils::Descriptor fd = OpenCacheFile(directoryFd, name, failure);
  return fd.Valid() ? ReadOpenCacheFile(fd.Get(), content) : failure;
}

std::size_t ParseCacheFile(const std::string& content, std::list<KafkaMessage>& messages) {
  std::list<KafkaMessage> parsed;
  std::optional<std::size_t> skipped = FastReader(content).Read(parsed);
  if (!skipped) {
    parsed.clear();
    skipped = ParseWithLibrary(content, parsed);
  }
  messages.splice(messages.end(), parsed);
  return *skipped;
}

}  // namespace Common::Kafka
