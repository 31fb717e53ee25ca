// The cloud account's profile and the update on offer, as the state keeps them and the
// snapshot writes them. The records and their JSON forms belong to the cloud account and
// updater code; the state only names them.
#pragma once

#include "core/cloud/cloud_records.hpp"
#include "core/updater/manifest.hpp"

namespace vl::state {

using cloud::CloudUserProfile;
using cloud::cloud_user_to_json;
using updater::AppVersionManifest;
using updater::release_asset_to_json;
using updater::version_manifest_to_json;
using updater::WindowsReleaseAsset;

}  // namespace vl::state
