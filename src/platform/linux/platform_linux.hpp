// The Linux backends of the platform interfaces: XDG base directories, the Secret Service
// (libsecret) for credentials, PulseAudio for the default devices, pthread thread names.
// make_linux_platform() is what the program runs on; the single factories let tests
// reach one backend with their own settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio_capture.hpp"
#include "platform/platform.hpp"

namespace vl::platform {

// Reads one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Folders from $XDG_CONFIG_HOME, $XDG_DATA_HOME and $TMPDIR, read at each call; a variable
// that is empty or not an absolute path counts as unset. The home folder is $HOME, else the
// user's passwd entry; nullopt when neither exists. The default lookup is ::getenv.
std::shared_ptr<KnownFolders> make_xdg_known_folders(EnvLookup env = {});

// Credentials in the default Secret Service collection, one item per target with the
// attributes target and user; secrets are stored as bytes. Every call talks to the service
// synchronously on the calling thread; when no service runs the call fails and nothing is
// written anywhere.
std::shared_ptr<CredentialStore> make_secret_credential_store();

struct PulseSettings {
  // Longest a call may wait for the sound server (connecting included).
  std::chrono::milliseconds timeout{1500};
};

// The default source and @DEFAULT_SINK@ of the PulseAudio (or PipeWire) server. Each call
// opens its own short connection, never starts a server, and gives up after the time-out:
// false then, as for any other failure.
std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseSettings settings = {});

// Capture from the default PulseAudio source in its own rate and channel count.
std::shared_ptr<AudioCapture> make_pulse_audio_capture(PulseSettings settings = {});

// The real backends, built once at start-up.
Platform make_linux_platform();

// The longest prefix of `name` that fits Linux's 15-byte thread names without cutting a
// UTF-8 sequence.
std::string truncate_thread_name(std::string_view name);

}  // namespace vl::platform
