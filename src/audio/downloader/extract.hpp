// Unpacking of the downloaded model archive (tar compressed with bzip2) into a folder.
// Streams the archive once, front to back, through small buffers. Folders get mode 0755
// under the user's mask, whatever the archive gives them. Only files and folders
// are unpacked, and only inside the destination: absolute paths, ".." components, hard
// links to paths outside, and every symbolic link, FIFO, device and socket are left out (a
// model needs none of them, and a chain of links could point outside however each is
// checked on its own).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vl::downloader {

// Unpacks `archive` beneath `destination` (created with its parents when missing); files of
// the same name are replaced. Fails with "打开压缩包失败：{}" when the archive cannot be
// opened and "解压 tar.bz2 失败：{}" for a damaged stream, a bad header or a write failure
// (any warning or short write while writing; a full disk reads "磁盘空间不足（…）");
// what was written before a failure stays. Blocking: run it on the blocking pool.
std::expected<void, std::string> extract_model_archive_blocking(const std::filesystem::path& archive,
                                                                const std::filesystem::path& destination);

}  // namespace vl::downloader
