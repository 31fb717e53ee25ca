// A capture backend for unit tests: the "device" has a configurable format (or none), every
// open and close is counted, and the test pushes buffers through the open stream's callbacks
// as the audio thread would.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/audio_capture.hpp"

namespace vl::test {

class FakeAudioCapture : public vl::platform::AudioCapture {
 public:
  struct Shared {
    std::mutex mutex;
    std::optional<vl::platform::CaptureFormat> device = vl::platform::CaptureFormat{48000, 2, vl::platform::CaptureSampleFormat::f32};
    std::optional<vl::platform::CaptureCallbacks> open;  // callbacks of the open stream
    int opens = 0;
    int closes = 0;
    bool fail_open = false;
  };

  class Stream : public vl::platform::CaptureStream {
   public:
    Stream(std::shared_ptr<Shared> shared, vl::platform::CaptureFormat format) : shared_(std::move(shared)), format_(format) {}
    ~Stream() override {
      std::lock_guard lock(shared_->mutex);
      shared_->open.reset();
      ++shared_->closes;
    }
    vl::platform::CaptureFormat format() const override { return format_; }

   private:
    std::shared_ptr<Shared> shared_;
    vl::platform::CaptureFormat format_;
  };

  std::optional<vl::platform::CaptureFormat> default_input_format() override {
    std::lock_guard lock(shared_->mutex);
    return shared_->device;
  }
  std::unique_ptr<vl::platform::CaptureStream> open_default_input(const vl::platform::CaptureFormat& format,
                                                                  vl::platform::CaptureCallbacks callbacks) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->fail_open) return nullptr;
    ++shared_->opens;
    shared_->open = std::move(callbacks);
    return std::make_unique<Stream>(shared_, format);
  }

  void set_device(std::optional<vl::platform::CaptureFormat> format) {
    std::lock_guard lock(shared_->mutex);
    shared_->device = format;
  }
  int opens() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->opens;
  }
  int closes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closes;
  }
  bool is_open() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->open.has_value();
  }
  // The backend ends the open stream (the sound server went away); false when none is open.
  bool lose(const std::string& reason) {
    std::optional<vl::platform::CaptureCallbacks> callbacks;
    {
      std::lock_guard lock(shared_->mutex);
      callbacks = shared_->open;
    }
    if (!callbacks || !callbacks->on_lost) return false;
    callbacks->on_lost(reason);
    return true;
  }
  // Delivers one float buffer through the open stream; false when none is open.
  bool push_f32(std::span<const float> data) {
    std::optional<vl::platform::CaptureCallbacks> callbacks;
    {
      std::lock_guard lock(shared_->mutex);
      callbacks = shared_->open;
    }
    if (!callbacks || !callbacks->on_f32) return false;
    callbacks->on_f32(data);
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vl::test
