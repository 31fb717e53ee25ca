// Capture from the system's default microphone in that device's own format (rate, channel
// count, sample format), so the program's resampler does any rate conversion. One stream at
// a time per caller; the backend calls the data callback on an audio thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vl::platform {

enum class CaptureSampleFormat { f32, i16, u16 };

struct CaptureFormat {
  uint32_t rate = 48000;  // Hz
  uint16_t channels = 1;
  CaptureSampleFormat format = CaptureSampleFormat::f32;
  friend bool operator==(const CaptureFormat&, const CaptureFormat&) = default;
};

// Interleaved buffers in the stream's format; exactly the callback of the stream's format is
// called. Callbacks run on the backend's audio thread and must not block for long, nor touch
// the stream; an error text is for the log only (the stream stays as it is). on_lost says,
// once, that the stream has ended on the backend's side (the sound server or the device went
// away): no buffer follows, and only a new stream captures again.
struct CaptureCallbacks {
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(std::span<const int16_t>)> on_i16;
  std::function<void(std::span<const uint16_t>)> on_u16;
  std::function<void(const std::string& error)> on_error;
  std::function<void(const std::string& reason)> on_lost;
};

// An open, running capture stream; destroying it stops and closes it, after which no
// callback runs any more.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual CaptureFormat format() const = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // The default microphone's own format; nullopt when there is no microphone (a monitor of
  // an output does not count) or the sound server cannot be reached. Blocks briefly.
  virtual std::optional<CaptureFormat> default_input_format() = 0;
  // Opens and starts a stream on the default microphone in `format`; null on any failure.
  // Blocks briefly. Not from inside a callback.
  virtual std::unique_ptr<CaptureStream> open_default_input(const CaptureFormat& format,
                                                            CaptureCallbacks callbacks) = 0;
};

}  // namespace vl::platform
