/*
 * Tests a key against the live service and times the answer. volc_handshake_probe checks its input
 * before any network use, then runs probe_on_strand on a new strand, which connects, sends a
 * request and a block of silence, and reads one message. Failures come back as text for the user,
 * success as milliseconds, which the two functions at the end put into words.
 */
#include "audio/volc_asr/volc_probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "audio/volc_asr/volc_session.hpp"
#include "audio/volc_asr/volc_socket.hpp"
#include "audio/volc_asr/volc_text.hpp"
#include "common/json.hpp"

namespace vl::volc {

namespace asio = boost::asio;

namespace {

// Stands in when an error frame carries no readable text of its own.
constexpr const char* kAuthErrorText = "鉴权或资源包错误";
// 1600 samples of 2 bytes; at 16000 samples a second that is 100 ms.
constexpr size_t kSilenceBytes = 3200;

// A negative difference becomes 0, since the cast to unsigned would turn it into a huge number.
// Fractions are dropped: 1999 µs gives 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The probe's connection, run on its own strand so the read deadline's timer and the
// probe's steps never touch the socket from two threads at once.
asio::awaitable<std::expected<uint64_t, std::string>> probe_on_strand(std::string endpoint, std::string key,
                                                                      VolcProbeOptions options);

}  // namespace

asio::awaitable<std::expected<uint64_t, std::string>> volc_handshake_probe(std::string key, std::string url,
                                                                           VolcProbeOptions options) {
  using Fail = std::unexpected<std::string>;
  std::string trimmed_key(trim_white(key));
  if (trimmed_key.empty()) co_return Fail(kVolcProbeNoKey);
  std::string endpoint(trim_white(url));
  if (endpoint.empty()) endpoint = volc_direct_endpoint(options.hosts);
  if (auto parsed = parse_volc_url(endpoint); !parsed) co_return Fail(fmt::format("无效地址：{}", parsed.error()));
  // The key is sent as a header value, where a line break inside it would end the header early.
  if (is_unsafe_header_value(trimmed_key)) co_return Fail("API Key 包含非法字符");
  // Built on the caller's executor: the probe's steps run on the strand, and the caller resumes on
  // its own executor afterwards.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(endpoint), std::move(trimmed_key), options),
                                    asio::use_awaitable);
}

namespace {

asio::awaitable<std::expected<uint64_t, std::string>> probe_on_strand(std::string endpoint, std::string trimmed_key,
                                                                      VolcProbeOptions options) {
  using Fail = std::unexpected<std::string>;
  boost::uuids::random_generator uuids;
  VolcConnectRequest request{endpoint,
                             {{"X-Api-Key", trimmed_key},
                              {"X-Api-Resource-Id", kVolcResourceId},
                              {"X-Api-Connect-Id", boost::uuids::to_string(uuids())},
                              {"X-Api-Request-Id", boost::uuids::to_string(uuids())}},
                             options.connect_timeout,
                             options.close_wait,
                             options.ca_file};
  // Started before connecting, so the reported time includes TCP, TLS and the upgrade as well as
  // the wait for the first message.
  auto start = std::chrono::steady_clock::now();
  auto connected = co_await VolcSocket::connect(co_await asio::this_coro::executor, std::move(request));
  if (!connected) {
    if (connected.error().kind == VolcConnectError::Kind::timeout) co_return Fail("连接豆包语音服务超时（5s）");
    co_return Fail(fmt::format("握手失败：{}", connected.error().message));
  }
  // From here on, each return path calls shut() on the socket first.
  auto socket = std::move(*connected);
  // Type 1, flags 0, serialization 1 (JSON), the same header that build_volc_full_request gives a
  // real session.
  auto init = build_volc_frame(1, 0, 1, gzip_compress(build_volc_probe_request_json()));
  if (auto sent = co_await socket->send_binary(std::move(init)); !sent) {
    socket->shut();
    co_return Fail(fmt::format("发送初始化帧失败：{}", sent.error()));
  }
  // Flags 2 marks the last audio, as in finish_volc_stream, so the service need not wait for more.
  auto silence = build_volc_frame(2, 2, 0, gzip_compress(std::string(kSilenceBytes, '\0')));
  if (auto sent = co_await socket->send_binary(std::move(silence)); !sent) {
    socket->shut();
    co_return Fail(fmt::format("发送静音帧失败：{}", sent.error()));
  }
  // With pings counted, a ping ends the wait too and is timed like any other message.
  auto first = co_await socket->read(options.first_frame_timeout, /*pings_count=*/true);
  if (first.kind == VolcInbound::Kind::timed_out) {
    socket->shut();
    co_return Fail("等待豆包语音首帧超时");
  }
  // Taken before the close below, which may wait for the peer and would inflate the figure.
  uint64_t elapsed = elapsed_ms(start);
  // Only a connection that has just delivered something gets a closing handshake; one that is
  // closed or broken goes straight to shut().
  if (first.kind == VolcInbound::Kind::binary || first.kind == VolcInbound::Kind::other ||
      first.kind == VolcInbound::Kind::ping) {
    co_await socket->close();
  }
  socket->shut();
  // After a successful upgrade only an error frame counts as a failure.
  if (first.kind == VolcInbound::Kind::binary && volc_message_type(first.data) == uint8_t(15)) {
    co_return Fail(vl::peer_text(volc_error_message(first.data).value_or(kAuthErrorText), {trimmed_key}));
  }
  co_return elapsed;
}

}  // namespace

std::string volc_probe_banner_text(uint64_t elapsed_ms) {
  return fmt::format("⚡ 豆包 Seed-ASR 2.0 连通成功：首帧 {}ms", elapsed_ms);
}

// The count shown matches what build_volc_request_json would send: 80 entries are reported as 65.
std::string volc_probe_success_text(uint64_t elapsed_ms, size_t lexicon_entries) {
  return fmt::format("⚡ 实测通过（{}）：国内直连握手+首帧 {}ms · 已挂载 {} 个专属热词", kVolcResourceId, elapsed_ms,
                     std::min(lexicon_entries, kMaxHotWords));
}

}  // namespace vl::volc
