#include "audio/volc_asr/volc_session.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "audio/volc_asr/volc_channel.hpp"
#include "audio/volc_asr/volc_frame.hpp"
#include "audio/volc_asr/volc_queue.hpp"
#include "audio/volc_asr/volc_request.hpp"
#include "audio/volc_asr/volc_socket.hpp"
#include "audio/volc_asr/volc_text.hpp"
#include "common/json.hpp"

namespace vl::volc {

namespace asio = boost::asio;

namespace {

struct SessionParams {
  std::string url;
  std::string credential;
  bool via_cloud_proxy = false;
  std::shared_ptr<VolcStreamContext> context;
  VolcEngineHooks hooks;
  VolcSessionOptions options;
  std::shared_ptr<VolcFrameChannel> channel;
  uint64_t generation = 0;
};

// Shared by the two tasks of one connection, touched only on its strand.
struct SenderState {
  bool close_sent = false;   // after our Close, a broken read is the expected end
  bool send_failed = false;  // the sender task set stream_failed, with no message
  bool reported = false;     // the session's failure has reached the engine
};

// Why the session ended when a write failed and the reader has not told its own cause yet.
constexpr const char* kSendFailedText = "连接中断：音频发送失败";

std::optional<std::string> text_or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string new_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

void log_task_end(const char* task, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("{}: {}", task, e.what());
  } catch (...) {
    spdlog::error("{}: unknown exception", task);
  }
}

// Stops the feed only if it still belongs to `generation`.
void stop_capture_of(VolcLiveState& live, uint64_t generation) {
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != generation) return;
  }
  stop_capture(live);
}

asio::awaitable<void> run_volc_sender(std::shared_ptr<VolcSocket> socket, std::shared_ptr<VolcFrameChannel> channel,
                                      std::shared_ptr<VolcStreamContext> context, uint64_t generation,
                                      std::shared_ptr<SenderState> state) {
  for (;;) {
    auto item = co_await channel->receive();
    if (!item) {
      // Every sending end is gone: nothing will ever follow, so close rather than leave
      // the reader waiting on an idle connection.
      if (!channel->receiver_closed()) {
        state->close_sent = true;
        co_await socket->close();
      }
      break;
    }
    if (std::holds_alternative<VolcClose>(*item)) {
      state->close_sent = true;
      co_await socket->close();
      break;
    }
    auto sent = co_await socket->send_binary(std::move(std::get<VolcFrame>(*item).bytes));
    if (!sent) {
      if (channel->receiver_closed()) break;  // the session has ended already
      std::shared_ptr<VolcFinalSender> final;
      {
        std::lock_guard lock(context->live_state->mutex);
        if (context->live_state->state.generation == generation) {
          context->stream_failed->store(true);
          state->send_failed = true;  // the reader still reports why the connection ended
          // A finish woken by this may not see the reader's cause: it has this one.
          if (context->live_state->state.failure.empty()) context->live_state->state.failure = kSendFailedText;
          final = std::move(context->live_state->state.final_sender);
        }
      }
      if (final) final->send(std::nullopt);
      break;
    }
  }
  channel->close_receiver();
}

std::vector<std::pair<std::string, std::string>> auth_headers(const SessionParams& p) {
  std::vector<std::pair<std::string, std::string>> headers;
  auto add = [&](std::string name, std::string value) {
    if (!is_unsafe_header_value(value)) headers.emplace_back(std::move(name), std::move(value));
  };
  if (p.via_cloud_proxy) {
    add("Authorization", "Bearer " + p.credential);
  } else {
    add("X-Api-Key", p.credential);
    add("X-Api-Resource-Id", kVolcResourceId);
  }
  add("X-Api-Connect-Id", new_uuid());
  add("X-Api-Request-Id", new_uuid());
  return headers;
}

enum class Step { next, end };

std::string inbound_failure_text(const VolcInbound& inbound) {
  switch (inbound.kind) {
    case VolcInbound::Kind::closed: return "服务端提前关闭了连接";
    case VolcInbound::Kind::timed_out: return "服务端长时间无响应";
    default: return inbound.data.empty() ? "连接已断开" : inbound.data;
  }
}

// The session's failure, from the session task: it reaches the engine once. A write that
// failed first has marked the stream failed without a message (the write cannot tell why the
// connection ended); the reader's cause is then still the first report, so the engine always
// learns that the session is over and the dictation never waits on a dead connection.
void report_failure(const SessionParams& p, SenderState& shared, const std::string& message) {
  if (shared.reported) return;
  shared.reported = true;
  auto& live = *p.context->live_state;
  if (!shared.send_failed) {
    handle_volc_stream_failure(live, *p.context->stream_failed, p.hooks, p.generation, message);
    return;
  }
  std::shared_ptr<VolcFinalSender> final;
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != p.generation) return;  // a newer session owns the record
    p.context->stream_failed->store(true);
    live.state.failure = message;
    final = std::move(live.state.final_sender);
  }
  if (final) final->send(std::nullopt);
  if (p.hooks.switch_to_local_recognition) p.hooks.switch_to_local_recognition(message);
}

// One classified binary message of the reader; tells whether the session goes on.
Step on_binary(const SessionParams& p, SenderState& shared, const std::string& message) {
  auto& live = *p.context->live_state;
  auto type = volc_message_type(message);
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != p.generation) return Step::end;  // a newer session owns the record
    if (type && *type != 15) p.context->server_frame_count->fetch_add(1);
  }
  auto frame = read_volc_server_frame(message);
  if (auto* error = std::get_if<VolcServerError>(&frame)) {
    report_failure(p, shared, vl::peer_text(error->text, {p.credential}));
    return Step::end;
  }
  auto* result = std::get_if<VolcResult>(&frame);
  if (!result) return Step::next;
  std::optional<VolcResultText> read;
  if (result->payload && result->serialization == 1) read = read_volc_result_text(*result->payload);
  if (!read) {
    if (!result->final) return Step::next;
    deliver_volc_final(live, p.generation);
    return Step::end;
  }
  std::shared_ptr<VolcFinalSender> final;
  std::optional<std::string> final_text;
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != p.generation) return Step::end;
    if (!read->text.empty()) live.state.latest_text = read->text;
    if (result->final) {
      live.state.final_received = true;
      final_text = text_or_none(live.state.latest_text);
      final = std::move(live.state.final_sender);
    }
  }
  if (!result->final) {
    if (!read->text.empty()) publish_volc_partial(p.hooks, read->text, read->definite);
    return Step::next;
  }
  if (!read->text.empty()) publish_volc_partial(p.hooks, read->text, true);
  if (final) final->send(std::move(final_text));
  return Step::end;
}

void end_session(const SessionParams& p) {
  auto& live = *p.context->live_state;
  std::shared_ptr<VolcFinalSender> final;
  std::optional<std::string> text;
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != p.generation) return;
    final = std::move(live.state.final_sender);
    if (!p.context->stream_failed->load()) text = text_or_none(live.state.latest_text);
  }
  if (final) final->send(std::move(text));
}

asio::awaitable<void> run_volc_session(SessionParams p) {
  auto strand = co_await asio::this_coro::executor;
  auto& live = *p.context->live_state;
  auto fail = [&](const std::string& message) {
    handle_volc_stream_failure(live, *p.context->stream_failed, p.hooks, p.generation, message);
    p.channel->close_receiver();
  };
  VolcConnectRequest request{p.url,           auth_headers(p), p.options.connect_timeout, p.options.close_wait,
                             p.options.ca_file, p.options.resolve, p.options.idle_limit};
  auto connected = co_await VolcSocket::connect(strand, std::move(request));
  if (!connected) {
    const auto& error = connected.error();
    switch (error.kind) {
      case VolcConnectError::Kind::invalid_url: fail(fmt::format("无效地址：{}", error.message)); break;
      case VolcConnectError::Kind::timeout: fail("连接超时"); break;
      case VolcConnectError::Kind::failed: fail(fmt::format("连接失败：{}", error.message)); break;
    }
    co_return;
  }
  auto socket = std::move(*connected);
  auto sender_state = std::make_shared<SenderState>();
  asio::co_spawn(strand, run_volc_sender(socket, p.channel, p.context, p.generation, sender_state),
                 [](std::exception_ptr error) { log_task_end("run_volc_sender", error); });

  for (bool going = true; going;) {
    auto inbound = co_await socket->read();
    switch (inbound.kind) {
      case VolcInbound::Kind::other:
      case VolcInbound::Kind::ping: break;
      case VolcInbound::Kind::closed:     // the service ended the session before its final result
      case VolcInbound::Kind::end:        // the connection dropped without the service's Close
      case VolcInbound::Kind::timed_out:  // nothing from the service within the idle limit
      case VolcInbound::Kind::error:      // a broken connection, or a frame we cannot take
        // The answer to our own Close, or a connection we were closing that never answered
        // it, ends quietly; anything else leaves the rest of the speech to the local route.
        if (!sender_state->close_sent) {
          report_failure(p, *sender_state,
                         fmt::format("连接中断：{}", vl::peer_text(inbound_failure_text(inbound), {p.credential})));
        }
        going = false;
        break;
      case VolcInbound::Kind::binary: going = on_binary(p, *sender_state, inbound.data) == Step::next; break;
    }
  }
  p.channel->close_receiver();  // the sender task stops at its next wait
  socket->shut();
  end_session(p);
}

}  // namespace

bool is_unsafe_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

void stop_capture(VolcLiveState& live) {
  std::shared_ptr<VolcFinalSender> final;
  std::shared_ptr<VolcFrameSender> frames;
  {
    std::lock_guard lock(live.mutex);
    live.state.active = false;
    live.state.pending_pcm.clear();
    final = std::move(live.state.final_sender);
    frames = std::move(live.state.frame_sender);
  }
  if (final) final->send(std::nullopt);
  if (frames && !frames->receiver_gone()) frames->post(VolcClose{});
}

void publish_volc_partial(const VolcEngineHooks& hooks, const std::string& text, bool definite) {
  if (!hooks.record_partial || !hooks.record_partial(text, definite)) return;
  if (hooks.live_text) hooks.live_text(text, definite);
}

void deliver_volc_final(VolcLiveState& live, uint64_t generation) {
  std::shared_ptr<VolcFinalSender> final;
  std::optional<std::string> text;
  {
    std::lock_guard lock(live.mutex);
    if (live.state.generation != generation) return;
    live.state.final_received = true;
    text = text_or_none(live.state.latest_text);
    final = std::move(live.state.final_sender);
  }
  if (final) final->send(std::move(text));
}

void handle_volc_stream_failure(VolcLiveState& live, std::atomic<bool>& stream_failed, const VolcEngineHooks& hooks,
                                uint64_t generation, const std::string& message) {
  std::shared_ptr<VolcFinalSender> final;
  {
    std::lock_guard lock(live.mutex);
    // The swap happens under the lock with the generation check, so a session that has
    // ended can never mark the next one failed.
    if (live.state.generation != generation) return;
    if (stream_failed.exchange(true)) return;
    live.state.failure = message;
    final = std::move(live.state.final_sender);
  }
  if (final) final->send(std::nullopt);
  if (hooks.switch_to_local_recognition) hooks.switch_to_local_recognition(message);
}

void start_volc_stream(asio::any_io_executor executor, const std::shared_ptr<VolcStreamContext>& context,
                       VolcStreamRequest request, VolcEngineHooks hooks, VolcSessionOptions options) {
  auto& live = *context->live_state;
  stop_capture(live);
  std::string credential(trim_white(request.credential));
  std::string url(trim_white(request.endpoint_url));
  if (url.empty()) url = volc_direct_endpoint(options.hosts);

  asio::any_io_executor strand = asio::make_strand(executor);
  auto [sender, channel] = VolcFrameChannel::create(strand);
  uint64_t generation = 0;
  VolcFrameTicket opening;
  std::vector<std::string> lead_chunks;
  std::vector<VolcFrameTicket> lead_tickets;
  std::shared_ptr<VolcFinalSender> dropped_final;
  std::shared_ptr<VolcFrameSender> dropped_sender;
  {
    std::lock_guard lock(live.mutex);
    generation = ++live.state.generation;
    // Reset with the generation bump so an old session's late write cannot land between.
    context->server_frame_count->store(0);
    context->stream_failed->store(false);
    live.state.active = true;
    live.state.final_received = false;
    live.state.pending_pcm.clear();
    live.state.latest_text.clear();
    live.state.failure.clear();
    live.state.chunks_cut = 0;
    dropped_sender = std::exchange(live.state.frame_sender, sender);
    dropped_final = std::move(live.state.final_sender);
    opening = sender->reserve();  // first in line, ahead of any audio
    // The feed is open from here, but the audio callback needs this lock to queue: the
    // pre-roll's places are taken before any live buffer can take one.
    if (request.take_lead_in) request.lead_in = request.take_lead_in();
    lead_chunks = cut_volc_chunks(live.state, request.lead_in);
    for (size_t i = 0; i < lead_chunks.size(); ++i) lead_tickets.push_back(sender->reserve());
  }
  dropped_final.reset();
  dropped_sender.reset();
  opening.fill(VolcFrame{build_volc_full_request(request.hot_words, request.dialog_texts)});
  for (size_t i = 0; i < lead_chunks.size(); ++i) lead_tickets[i].fill(VolcFrame{build_volc_audio_frame(lead_chunks[i])});

  SessionParams params{std::move(url), std::move(credential), request.via_cloud_proxy, context, std::move(hooks),
                       std::move(options), std::move(channel), generation};
  asio::co_spawn(strand, run_volc_session(std::move(params)),
                 [](std::exception_ptr error) { log_task_end("run_volc_session", error); });
}

asio::awaitable<VolcFinal> finish_volc_stream(std::shared_ptr<VolcStreamContext> context,
                                              std::chrono::milliseconds wait_limit) {
  auto executor = co_await asio::this_coro::executor;
  auto& live = *context->live_state;
  std::unique_lock lock(live.mutex);
  auto& state = live.state;
  uint64_t generation = state.generation;
  std::optional<std::string> result;
  if (context->stream_failed->load()) {
    state.active = false;
  } else if (!state.active || !state.frame_sender) {
    state.active = false;
    result = text_or_none(state.latest_text);
  } else {
    state.active = false;
    std::vector<uint8_t> pcm = std::move(state.pending_pcm);
    state.pending_pcm.clear();
    if (state.final_received) {
      result = text_or_none(state.latest_text);
    } else {
      auto one_shot = make_final_one_shot(executor);
      auto displaced = std::exchange(state.final_sender, std::move(one_shot.sender));
      VolcFrameTicket last = state.frame_sender->reserve();  // behind every chunk cut so far
      lock.unlock();
      displaced.reset();
      std::string_view bytes(reinterpret_cast<const char*>(pcm.data()), pcm.size());
      last.fill(VolcFrame{build_volc_frame(2, 2, 0, gzip_compress(bytes))});
      auto waited = co_await wait_final(one_shot.receiver, wait_limit);
      if (waited.outcome == VolcWaitOutcome::value) {
        result = std::move(waited.text);
      } else {
        lock.lock();
        if (state.generation == generation && !context->stream_failed->load()) {
          result = text_or_none(state.latest_text);
        }
      }
    }
  }
  if (!lock.owns_lock()) lock.lock();
  const bool own = state.generation == generation;
  const bool failed = context->stream_failed->load();
  const bool complete = own && state.final_received && !failed;
  std::string failure = own && failed ? state.failure : std::string();
  lock.unlock();
  stop_capture_of(live, generation);
  co_return VolcFinal{std::move(result), complete, std::move(failure)};
}

}  // namespace vl::volc
