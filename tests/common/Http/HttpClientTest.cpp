// The HTTP/1.0 GET client against scripted loopback servers: what it sends,
// how it reads status, headers and body, and how every failure ends.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/Http/BlockingAsyncHttpClient.h"
#include "common/Http/Get.h"
#include "common/utils/Clock.h"
#include "common/utils/Wakeup.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Common::Logging::debug;
using TestSupport::LogCapture;
using TestSupport::ScriptedServer;
using Step = ScriptedServer::Step;

// Short deadlines, so that a silent peer costs a fraction of a second.
Common::Http::HttpTimeouts Fast() {
  Common::Http::HttpTimeouts timeouts;
  timeouts.connect = boost::posix_time::seconds(1);
  timeouts.request = boost::posix_time::seconds(1);
  timeouts.receive = boost::posix_time::milliseconds(300);
  timeouts.exchange = boost::posix_time::seconds(1);
  return timeouts;
}

// A bound on a call that a deadline or the interrupt ends: far above what a
// busy machine adds to the deadline (a woken thread may wait most of a second
// for a processor), far below what the call would last without that deadline
// (a peer that keeps it going for a minute, or the next, longer deadline).
constexpr auto ENDED_WITHIN = 5s;

const std::string OK = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string PREVIOUS = "previous content";

struct Case {
  const char* why;
  std::vector<Step> script;
  bool result;
  std::string response;  // responseString afterwards
  std::string line;      // a debug line that must be logged (prefix)
};

bool HasLineStartingWith(const LogCapture& capture, const std::string& prefix) {
  for (const auto& text : capture.Texts(debug)) {
    if (text.rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

TEST(HttpGet, AnswersOfScriptedServers) {
  const std::string url = "127.0.0.1/latest/meta-data/instance-type";
  const std::vector<Case> cases = {
      {"a last line without line feed, then close, is the body",
       {ScriptedServer::Send(OK + "t2.micro")},
       true,
       "t2.micro",
       "HTTP GET returned response: t2.micro"},
      {"body lines are trimmed and joined without separator",
       {ScriptedServer::Send(OK + "a\r\nb\r\n")},
       true,
       "ab",
       "HTTP GET returned response: ab"},
      {"a 200 answer with an empty body is a success with an empty text",
       {ScriptedServer::Send(OK)},
       true,
       "",
       "HTTP GET returned response: "},
      {"a status other than 200 fails and keeps the caller's text",
       {ScriptedServer::Send("HTTP/1.1 404 Not Found\r\n\r\nmissing\r\n")},
       false,
       PREVIOUS,
       "Response returned with status code 404 from url " + url + " ."},
      {"a first word that is not HTTP/ is an invalid response",
       {ScriptedServer::Send("FTP/1.0 200 OK\r\n\r\nx")},
       false,
       PREVIOUS,
       "Invalid response string from get request to url " + url + " ."},
      {"a status line that ends right after the code has no message part",
       {ScriptedServer::Send("HTTP/1.0 200\n\nx")},
       false,
       PREVIOUS,
       "Invalid response string from get request to url " + url + " ."},
      {"a close after the status line ends the headers too early",
       {ScriptedServer::Send("HTTP/1.0 200 OK\r\n"), ScriptedServer::Close()},
       false,
       PREVIOUS,
       "Http client exception: "},
      {"silence while a header line is awaited runs into the receive deadline",
       {ScriptedServer::Send("HTTP/1.0 200 OK\r\n"), ScriptedServer::Pause(60s)},
       false,
       PREVIOUS,
       "Http client exception: "},
      {"silence while a body line is awaited fails as well: only end of file ends a body",
       {ScriptedServer::Send(OK + "partial\r\n"), ScriptedServer::Pause(60s)},
       false,
       PREVIOUS,
       "Http client exception: "},
      {"nothing at all before the close", {ScriptedServer::Close()}, false, PREVIOUS, "Http client exception: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(c.script);
    LogCapture capture;
    std::string response = PREVIOUS;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Common::Http::GetFrom(url, std::to_string(server.Port()), response, {}, false, Fast()), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, ENDED_WITHIN) << "each wait ends at its deadline";
    EXPECT_EQ(response, c.response);
    EXPECT_TRUE(HasLineStartingWith(capture, c.line)) << ::testing::PrintToString(capture.Texts(debug));
  }
}

TEST(HttpGet, ExceptionLineEndsWithALineFeed) {
  LogCapture capture;
  std::string response = PREVIOUS;
  EXPECT_FALSE(
      Common::Http::GetFrom("127.0.0.1/x", std::to_string(TestSupport::RefusedPort()), response, {}, false, Fast()));
  EXPECT_EQ(response, PREVIOUS);
  const auto texts = capture.Texts(debug);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Attempting HTTP connection to: 127.0.0.1");
  EXPECT_EQ(texts.back().rfind("Http client exception: ", 0), 0u) << texts.back();
  EXPECT_EQ(texts.back().back(), '\n') << texts.back();
  EXPECT_GT(texts.back().size(), std::string("Http client exception: \n").size()) << "the reason is named";
}

TEST(HttpGet, NameThatDoesNotResolveFails) {
  LogCapture capture;
  std::string response = PREVIOUS;
  EXPECT_FALSE(Common::Http::GetFrom("no-such-host.invalid/x", "80", response, {}, false, Fast()));
  EXPECT_EQ(response, PREVIOUS);
  EXPECT_TRUE(HasLineStartingWith(capture, "Http client exception: "));
}

struct RequestCase {
  const char* why;
  std::string connection;
  std::vector<std::string> headers;
  bool metadata;
  std::string bytes;
};

TEST(HttpGet, SendsTheRequestBytesExactly) {
  const std::vector<RequestCase> cases = {
      {"path with query after the host; the host alone in Host; one stray line feed after the blank line",
       "localhost/a/b?x=1",
       {},
       false,
       "GET /a/b?x=1 HTTP/1.0\r\nHost: localhost\r\nAccept: */*\r\nConnection: close\r\n\r\n\n"},
      {"no slash: the whole text is the host and the path is empty",
       "localhost",
       {},
       false,
       "GET  HTTP/1.0\r\nHost: localhost\r\nAccept: */*\r\nConnection: close\r\n\r\n\n"},
      {"header order: Host, Accept, the extra lines in order, Metadata, Connection",
       "127.0.0.1/computeMetadata/v1/instance/id",
       {"Metadata-Flavor: Google", "X-Second: 2"},
       true,
       "GET /computeMetadata/v1/instance/id HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
       "Metadata-Flavor: Google\r\nX-Second: 2\r\nMetadata: true\r\nConnection: close\r\n\r\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server({ScriptedServer::Send(OK + "ok")});
    std::string response;
    EXPECT_TRUE(
        Common::Http::GetFrom(c.connection, std::to_string(server.Port()), response, c.headers, c.metadata, Fast()));
    EXPECT_EQ(response, "ok");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], c.bytes);
  }
}

TEST(HttpGet, LogsTheExchangeWithTheHeaderLinesAsReceived) {
  ScriptedServer server({ScriptedServer::Send("HTTP/1.0 200 OK\r\nServer: fake\r\nX-A: 1\r\n\r\n  body  \r\n")});
  LogCapture capture;
  std::string response;
  ASSERT_TRUE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, Fast()));
  EXPECT_EQ(response, "body");
  const std::vector<std::string> expected = {
      "Attempting HTTP connection to: 127.0.0.1",
      "Successful HTTP connection to: 127.0.0.1",
      "HTTP GET request: GET /p HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      "HTTP GET response: HTTP/1.0 200 OK\r",
      "HTTP GET response Header: Server: fake\r",
      "HTTP GET response header: X-A: 1\r",
      "HTTP GET response header: \r",
      "HTTP GET content: body",
      "HTTP GET returned response: body",
  };
  EXPECT_EQ(capture.Texts(debug), expected);
}

TEST(HttpGet, ResponseLargerThanTheBoundFails) {
  // One long line, then many lines: neither may grow the agent without limit.
  for (const std::string& body : {std::string(Common::Http::HTTP_MAX_RESPONSE_BYTES + 10, 'x'), [] {
                                    std::string lines;
                                    for (std::size_t i = 0;
                                         lines.size() <= Common::Http::HTTP_MAX_RESPONSE_BYTES + 4096; ++i) {
                                      lines += std::string(1000, 'y') + "\n";
                                    }
                                    return lines;
                                  }()}) {
    ScriptedServer server({ScriptedServer::Send(OK + body)});
    LogCapture capture;
    std::string response = PREVIOUS;
    EXPECT_FALSE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, Fast()));
    EXPECT_EQ(response, PREVIOUS);
    EXPECT_TRUE(HasLineStartingWith(capture, "Http client exception: "));
  }
}

}  // namespace

namespace {

TEST(HttpGet, LongAnswerLinesAreCutInTheLogButReturnedWhole) {
  // 1,023 ASCII bytes, then a two-byte character across the 1,024-byte mark.
  const std::string line = std::string(1023, 'x') + "\xc3\xa9" + std::string(975, 'y');
  TestSupport::ScriptedServer server({TestSupport::ScriptedServer::Send(OK + line)});
  TestSupport::LogCapture capture;
  std::string response;
  ASSERT_TRUE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, Fast()));
  EXPECT_EQ(response, line);
  EXPECT_TRUE(capture.Contains(debug, "HTTP GET content: " + std::string(1023, 'x') + "... (2000 bytes)"))
      << ::testing::PrintToString(capture.Texts(debug));
}

}  // namespace

namespace {

using Common::Http::HTTP_MAX_RESPONSE_BYTES;

const std::string EIGHT_MB_OF_HEADER_LINES = [] {
  std::string lines;
  while (lines.size() < 8 * 1024 * 1024) {
    lines += "X-Padding: " + std::string(100, 'h') + "\r\n";
  }
  return lines;
}();
const std::string EIGHT_MB_OF_BLANK_LINES(8 * 1024 * 1024, '\n');

// One byte at a time, each well within the read deadline: only the deadline
// of the whole exchange can end it.
std::vector<Step> Trickle(const std::string& head, char byte, std::chrono::milliseconds every, int count) {
  std::vector<Step> script = {ScriptedServer::Send(head)};
  for (int i = 0; i < count; ++i) {
    script.push_back(ScriptedServer::Send(std::string(1, byte)));
    script.push_back(ScriptedServer::Pause(every));
  }
  return script;
}

const std::string BOUND_TEXT = "The response is larger than " + std::to_string(HTTP_MAX_RESPONSE_BYTES) + " bytes";

struct HostileCase {
  const char* why;
  std::vector<Step> script;
  Common::Http::HttpTimeouts timeouts;
  std::chrono::milliseconds within;  // the call ends before this
  std::string reason;                // after "Http client exception: "
  // What is captured. Each blank body line is logged at debug: a million
  // of them would measure the logger, not the client.
  Common::Logging::SeverityLevels threshold = debug;
};

}  // namespace

TEST(HttpGet, HostilePeersEndAtADeadlineOrTheBound) {
  const Common::Http::HttpTimeouts real;
  // Reading a bound's worth of blank lines one by one takes seconds under a
  // sanitizer on a busy machine: an exchange deadline far beyond that keeps
  // "ended at the bound" apart from "ended at the deadline".
  Common::Http::HttpTimeouts unhurried;
  unhurried.exchange = boost::posix_time::seconds(100);
  // The trickles would last a minute; the exchange deadline (1 s here, 13 s
  // for real) cuts them.
  const std::vector<HostileCase> cases = {
      {"8 MB of header lines count against the bound, though no body byte came: long before the exchange "
       "deadline, however slowly a busy machine reads them",
       {ScriptedServer::Send("HTTP/1.0 200 OK\r\n" + EIGHT_MB_OF_HEADER_LINES)},
       real,
       ENDED_WITHIN,
       BOUND_TEXT},
      {"8 MB of blank body lines count too, though the trimmed body stays empty: the call ends long before "
       "the exchange deadline, so at the bound (whose text the client's own test checks)",
       {ScriptedServer::Send(OK + EIGHT_MB_OF_BLANK_LINES)},
       unhurried,
       60s,
       "",
       Common::Logging::info},
      {"one blank body line every 100 ms for a minute: each line is in time, the exchange is not",
       Trickle(OK, '\n', 100ms, 600), Fast(), ENDED_WITHIN, Common::Http::HTTP_EXCHANGE_DEADLINE_TEXT},
      {"one header byte every 100 ms for a minute: the line never ends within its read deadline",
       Trickle("HTTP/1.0 200 OK\r\n", 'x', 100ms, 600), Fast(), ENDED_WITHIN, "Operation canceled"},
      {"a silent peer: the read deadline of the status line",
       {ScriptedServer::Pause(60s)},
       Fast(),
       ENDED_WITHIN,
       "Operation canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(c.script);
    LogCapture capture(c.threshold);
    std::string response = PREVIOUS;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, c.timeouts));
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_EQ(response, PREVIOUS);
    EXPECT_TRUE(c.reason.empty() || capture.Contains(debug, "Http client exception: " + c.reason + "\n"))
        << ::testing::PrintToString(capture.Texts(debug)).substr(0, 2000);
  }
}

TEST(HttpClient, EveryByteReceivedCountsAndNoMoreIsHeld) {
  // What the client reads past its budget is at most the byte that tells it
  // the budget is spent: memory stays at the bound however much the peer sends.
  for (const std::string& answer : {"HTTP/1.0 200 OK\r\n" + EIGHT_MB_OF_HEADER_LINES, OK + EIGHT_MB_OF_BLANK_LINES}) {
    ScriptedServer server({ScriptedServer::Send(answer)});
    Common::Http::BlockingAsyncHttpClient client(64 * 1024);
    client.connect("127.0.0.1", std::to_string(server.Port()), boost::posix_time::seconds(1));
    client.write_line("GET / HTTP/1.0\r\n\r\n", boost::posix_time::seconds(1));
    std::size_t lines = 0;
    try {
      for (;;) {
        client.read_line(boost::posix_time::seconds(1));
        ++lines;
      }
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The response is larger than 65536 bytes");
    }
    EXPECT_GT(lines, 100u) << "lines were read one by one until the budget ran out";
    EXPECT_EQ(client.BytesReceived(), 64u * 1024 + 1);
  }
}

TEST(HttpGet, AnInterruptEndsASilentExchangeAtOnce) {
  enum class Binding { Argument, Thread };
  for (const Binding binding : {Binding::Argument, Binding::Thread}) {
    SCOPED_TRACE(binding == Binding::Argument ? "descriptor given to the call" : "descriptor bound to the thread");
    ScriptedServer server({ScriptedServer::Pause(60s)});
    Common::Utils::Wakeup interrupt;
    LogCapture capture(debug);
    std::string response = PREVIOUS;
    // The agent's own deadlines: nothing but the interrupt ends this within
    // the test's time.
    auto call = std::async(std::launch::async, [&] {
      if (binding == Binding::Argument) {
        return Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, {},
                                     interrupt.Descriptor());
      }
      const Common::Http::ScopedInterrupt scoped(interrupt.Descriptor());
      return Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false);
    });
    ASSERT_EQ(call.wait_for(300ms), std::future_status::timeout) << "the peer is silent";
    ASSERT_TRUE(TestSupport::WaitFor([&] { return server.Requests().size() == 1u; }, 30s))
        << "the exchange is in flight";
    // Only the receive deadline, 10 s after the request, would end it otherwise.
    const auto raised = std::chrono::steady_clock::now();
    interrupt.Notify();
    ASSERT_EQ(call.wait_for(ENDED_WITHIN), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, ENDED_WITHIN);
    EXPECT_FALSE(call.get());
    EXPECT_EQ(response, PREVIOUS);
    EXPECT_TRUE(
        capture.Contains(debug, std::string("Http client exception: ") + Common::Http::HTTP_INTERRUPTED_TEXT + "\n"))
        << ::testing::PrintToString(capture.Texts(debug));

    // The latch stays raised: the next exchange fails before it connects.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, {},
                                       interrupt.Descriptor()));
    EXPECT_LT(std::chrono::steady_clock::now() - again, ENDED_WITHIN);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpGet, TheExchangeDeadlineIsTheConnectionAndReceiveDeadlinesTogether) {
  const Common::Http::HttpTimeouts real;
  // Reading a bound's worth of blank lines one by one takes seconds under a
  // sanitizer on a busy machine: an exchange deadline far beyond that keeps
  // "ended at the bound" apart from "ended at the deadline".
  Common::Http::HttpTimeouts unhurried;
  unhurried.exchange = boost::posix_time::seconds(100);
  EXPECT_EQ(Common::Http::HTTP_EXCHANGE_TIMEOUT, 13);
  EXPECT_EQ(real.exchange, boost::posix_time::seconds(13));
  EXPECT_EQ(real.connect, boost::posix_time::seconds(3));
  EXPECT_EQ(real.request, boost::posix_time::seconds(10));
  EXPECT_EQ(real.receive, boost::posix_time::seconds(10));
}

// The deadlines of an exchange run on the steady clock: the wall clock
// stepped by an hour at every reading, back or forward, neither lengthens nor
// cuts an exchange that a peer trickles along, while the steady clock moved a
// minute on mid-exchange ends it at once, long before its 30 s.
TEST(HttpGet, DeadlinesRunOnTheSteadyClock) {
  struct ClockCase {
    const char* why;
    int wallStepHours;  // per reading of the wall clock
    bool steadyJumps;   // a minute on, once the request is in
    Common::Http::HttpTimeouts timeouts;
    std::chrono::milliseconds atLeast;  // from the start of the call
  };
  Common::Http::HttpTimeouts longExchange = Fast();
  longExchange.exchange = boost::posix_time::seconds(30);
  const std::vector<ClockCase> cases = {
      {"the wall clock steps back an hour at every reading", -1, false, Fast(), 900ms},
      {"the wall clock steps forward an hour at every reading", 1, false, Fast(), 900ms},
      {"the steady clock moves a minute on once the request is in", 0, true, longExchange, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer server(Trickle(OK, '\n', 100ms, 600));
    std::atomic<int> wallReadings{0};
    std::atomic<bool> jumped{false};
    Common::Utils::Clock::SetOverrides({[&] {
                                          return boost::posix_time::microsec_clock::universal_time() +
                                                 boost::posix_time::hours(c.wallStepHours * ++wallReadings);
                                        },
                                        nullptr,
                                        [&] {
                                          if (c.steadyJumps && !jumped && !server.Requests().empty()) {
                                            jumped = true;
                                          }
                                          return std::chrono::steady_clock::now() +
                                                 (jumped ? std::chrono::minutes(1) : std::chrono::minutes(0));
                                        }});
    LogCapture capture(debug);
    std::string response = PREVIOUS;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Common::Http::GetFrom("127.0.0.1/p", std::to_string(server.Port()), response, {}, false, c.timeouts));
    const auto took = std::chrono::steady_clock::now() - start;
    Common::Utils::Clock::ResetOverrides();
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, ENDED_WITHIN);
    EXPECT_TRUE(capture.Contains(
        debug, std::string("Http client exception: ") + Common::Http::HTTP_EXCHANGE_DEADLINE_TEXT + "\n"))
        << ::testing::PrintToString(capture.Texts(debug)).substr(0, 2000);
  }
}
