// Unpacking of the downloaded model archive (tar compressed with bzip2) into a folder.
// Streams the archive once, front to back, through small buffers. An entry can only ever
// land inside the destination: absolute paths, ".." components, symbolic links that point
// outside and hard links to paths outside are left out (libarchive's secure flags alone
// still create a link entry that points outside).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl::downloader {

// Unpacks `archive` beneath `destination` (created with its parents when missing); files of
// the same name are replaced. Fails with "打开压缩包失败：{}" when the archive cannot be
// opened and "解压 tar.bz2 失败：{}" for a damaged stream, a bad header or a write failure;
// what was written before a failure stays. Blocking: run it on the blocking pool.
std::expected<void, std::string> extract_model_archive_blocking(const std::filesystem::path& archive,
                                                                const std::filesystem::path& destination);

}  // namespace vl::downloader
