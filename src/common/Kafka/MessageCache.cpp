#include "common/Kafka/MessageCache.h"

#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/channel_logger.hpp>
#include <boost/make_shared.hpp>

#include "common/logging/Log.h"

namespace Common {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace expr = boost::log::expressions;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t BYTES_PER_MB = 1048576;
constexpr const char* CACHE_FILE_PATTERN_TAIL = "%Y-%m-%d_%H-%M-%S.%N.json";

std::uintmax_t SizeInBytes(std::uint64_t sizeMB) {
  if (sizeMB > std::numeric_limits<std::uintmax_t>::max() / BYTES_PER_MB) {
    return std::numeric_limits<std::uintmax_t>::max();
  }
  return static_cast<std::uintmax_t>(sizeMB) * BYTES_PER_MB;
}

fs::path WithoutTrailingSeparators(const std::string& directory) {
  std::string trimmed = directory;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  return fs::path(trimmed);
}

// The cache holds metric data of this host, so a directory the cache creates
// is private to the agent's user; parents it has to create get the same mode.
// An existing directory keeps the mode its owner gave it.
void CreatePrivateDirectory(const fs::path& directory) {
  if (directory.empty() || fs::exists(fs::symlink_status(directory))) {
    return;
  }
  CreatePrivateDirectory(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Unable to create the data buffer directory", directory,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

struct MessageCache::Sink {
  logging::core_ptr core = logging::core::get();
  boost::shared_ptr<sinks::synchronous_sink<sinks::text_file_backend>> frontend;
  logging::sources::channel_logger_mt<std::string> logger;

  explicit Sink(const std::string& channel) : logger(keywords::channel = channel) {}
};

MessageCache& MessageCache::Get() {
  static MessageCache instance;
  return instance;
}

MessageCache::MessageCache() = default;

MessageCache::~MessageCache() = default;

void MessageCache::Initialize(const std::string& directory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cacheDirectory = directory;
  m_cacheFileCommonName = CACHE_FILE_NAME;
  m_cacheChannelName = CACHE_CHANNEL_NAME;
}

void MessageCache::SetDiskSpaceSize(std::uint64_t sizeMB) {
  Logging::Log::Get()(Logging::debug) << "Setting disk space size " << sizeMB << "MB for data buffering";
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();

  const std::uintmax_t bytes = SizeInBytes(sizeMB);
  CreatePrivateDirectory(WithoutTrailingSeparators(m_cacheDirectory));

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = m_cacheDirectory + m_cacheFileCommonName + CACHE_FILE_PATTERN_TAIL,
      keywords::rotation_size = bytes, keywords::auto_newline_mode = sinks::insert_if_missing);
  backend->set_file_collector(sinks::file::make_collector(keywords::target = m_cacheDirectory,
                                                          keywords::max_size = bytes, keywords::min_free_space = 0));
  // Files left by an earlier run count against the bound, and new names
  // continue after the highest counter found.
  backend->scan_for_files(sinks::file::scan_matching, true);

  auto sink = std::make_shared<Sink>(m_cacheChannelName);
  sink->frontend = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
  sink->frontend->set_formatter(expr::stream << expr::smessage);
  sink->frontend->set_filter(expr::attr<std::string>("Channel") == m_cacheChannelName);
  sink->core->add_sink(sink->frontend);
  m_file_sink = std::move(sink);
}

void MessageCache::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();
}

void MessageCache::ResetLocked() {
  if (m_file_sink) {
    m_file_sink->core->remove_sink(m_file_sink->frontend);
    m_file_sink.reset();
  }
}

void MessageCache::AddMessage(std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file_sink) {
    return;
  }
  auto& logger = m_file_sink->logger;
  auto record = logger.open_record();
  if (!record) {
    throw std::runtime_error("The message cache did not accept the message");
  }
  // The text becomes the record's message as it is, without the copy a
  // record stream would make: a cache file holds a whole pass of messages.
  record.attribute_values().insert(expr::smessage.get_name(),
                                   logging::attributes::make_attribute_value(std::move(text)));
  logger.push_record(std::move(record));
  // One file per write: closing it hands it to the collector, which applies
  // the size bound.
  m_file_sink->frontend->locked_backend()->rotate_file();
}

bool MessageCache::IsEnabled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<bool>(m_file_sink);
}

std::string MessageCache::GetCacheDirectory() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cacheDirectory;
}

}  // namespace Common
