/*
 * Turns a libcurl result code into a Chinese sentence for the user and a separate line for the
 * log. describe_curl_failure reads the socket errno from the handle and passes it to
 * curl_failure_text, which uses it to tell apart causes that libcurl reports under one code. Only
 * the log line carries the host and libcurl's own message.
 */
#include "common/curl_failure.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/curl_library.hpp"
#include "common/download_url.hpp"

namespace vl {
namespace {

// A reset shows up as a failed send or receive (or a TLS step) with the socket's errno.
bool was_reset(long os_errno) { return os_errno == ECONNRESET || os_errno == EPIPE; }

}  // namespace

std::string curl_failure_text(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "找不到服务器（域名无法解析），请检查网络连接";
    case CURLE_COULDNT_RESOLVE_PROXY: return "找不到代理服务器（域名无法解析），请检查代理设置";
    case CURLE_COULDNT_CONNECT:
      // With errno 0 or one not listed, the general text is used.
      switch (os_errno) {
        case ECONNREFUSED: return "服务器拒绝连接";
        case ENETUNREACH: return "网络不可达，请检查网络连接";
        case EHOSTUNREACH: return "无法到达服务器（主机不可达）";
        case ETIMEDOUT: return "连接服务器超时";
        default: return "无法连接到服务器";
      }
    case CURLE_OPERATION_TIMEDOUT: return "网络请求超时";
    case CURLE_PEER_FAILED_VERIFICATION: return "服务器证书未通过验证（证书无效、已过期或与域名不符）";
    case CURLE_SSL_CACERT_BADFILE: return "无法读取系统的 CA 根证书";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      // A reset during the handshake is a dropped connection, not a TLS fault, so it gets the same
      // words as one while sending or receiving.
      return was_reset(os_errno) ? "连接被服务器重置" : "TLS 安全连接建立失败";
    case CURLE_RECV_ERROR: return was_reset(os_errno) ? "连接被服务器重置" : "接收数据时连接中断";
    case CURLE_SEND_ERROR: return was_reset(os_errno) ? "连接被服务器重置" : "发送数据时连接中断";
    case CURLE_GOT_NOTHING: return "服务器关闭了连接，未返回任何数据";
    case CURLE_PARTIAL_FILE: return "连接提前关闭，数据未传完";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "HTTP/2 连接异常中断";
    case CURLE_WEIRD_SERVER_REPLY: return "服务器的响应无法识别";
    case CURLE_BAD_CONTENT_ENCODING: return "服务器响应的压缩格式无法解码";
    case CURLE_TOO_MANY_REDIRECTS: return "重定向次数过多";
    case CURLE_URL_MALFORMAT: return "地址格式无效";
    case CURLE_UNSUPPORTED_PROTOCOL: return "不支持该地址的协议";
    case CURLE_OUT_OF_MEMORY: return "内存不足";
    case CURLE_WRITE_ERROR: return "保存收到的数据失败";
    case CURLE_ABORTED_BY_CALLBACK: return "已取消";
    case CURLE_FAILED_INIT: return "网络组件初始化失败";
    // Keeps the number, so an unlisted code can still be looked up.
    default: return fmt::format("网络请求失败（libcurl 错误码 {}）", static_cast<int>(code));
  }
}

CurlFailure describe_curl_failure(CURL* easy, CURLcode code, const char* errbuf, std::string_view url) {
  long os_errno = 0;
  if (easy) curl_api().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  // errbuf is more specific than the code's fixed text, but may be null or empty; the fallback
  // needs the library loaded, even without a handle.
  const std::string said = errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_api().easy_strerror(code));
  return {curl_failure_text(code, os_errno),
          fmt::format("{}: {} (curl {}, errno {})", url_host(url), said, static_cast<int>(code), os_errno)};
}

}  // namespace vl
