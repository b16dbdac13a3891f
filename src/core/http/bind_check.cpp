/*
 * Finds out whether an address and port can be listened on by really opening a socket there,
 * binding, listening and closing it again, so a result holds only for that moment. BindFault
 * checks the text of the setting first and makes the trial only when that passes. Faults come back
 * as messages and success as an empty string. The advice for a taken port depends on one flag for
 * the whole process.
 */
#include "http/bind_check.h"

#include <atomic>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/app_config.h"
#include "i18n/catalogue.h"

namespace kavro {

std::string BindIpOf(const std::string& bind) { return bind.empty() || bind == "0.0.0.0" ? "0.0.0.0" : bind; }

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes, enough for the result of either family; only the success of the parse counts.
  in6_addr any{};
  return inet_pton(AF_INET, text.c_str(), &any) == 1 || inet_pton(AF_INET6, text.c_str(), &any) == 1;
}

std::string ListenFault(const std::string& ip, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    return TrFormat("无法在 %s:%d 上监听:%s", ip, port, std::strerror(EINVAL));
  }
  // The same options as the listener: a port left in TIME_WAIT is free, one listened on is not.
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TrFormat("无法在 %s:%d 上监听:%s", ip, port, std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int error = 0;
  // errno is taken before close, which may overwrite it. The || stops at the first failure, so the
  // value belongs to the call that failed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) error = errno;
  close(fd);
  if (error == 0) return "";
  if (error == EADDRINUSE) return PortInUseMessage(port);
  return TrFormat("无法在 %s:%d 上监听:%s", ip, port, std::strerror(error));
}

std::string BindAddressFault(const std::string& bind) {
  if (bind.empty() || IsIpAddress(bind)) return "";
  return TrFormat("“%s”要是一个 IP 地址(0.0.0.0 是所有网卡,127.0.0.1 只有本机),不能是“%s”", "server.bind", bind);
}

std::string BindFault(const std::string& bind, int port) {
  if (std::string fault = BindAddressFault(bind); !fault.empty()) return fault;
  return ListenFault(BindIpOf(bind), port);
}

namespace {
// Atomic, because a message may be built on one thread while another sets the flag.
std::atomic<bool> headlessAdvice{false};
}  // namespace

void SetHeadlessAdvice(bool headless) { headlessAdvice = headless; }

std::string PortInUseMessage(int port) {
  if (headlessAdvice)
    return TrFormat("端口 %d 已经被占用。", port) + "\r\n" +
           Tr("要么这个端口上已经有一个 kavro-server 或 KAVRO 窗口在运行,要么别的程序占了它;") + "\r\n" +
           TrFormat("换一个端口:启动时加 --port,或者改 %s 里的 server.port。", TAppConfig::ConfigFile());
  return TrFormat("端口 %d 已经被占用。", port) + "\r\n" + Tr("要么已经有一个 KAVRO 在运行(看看托盘),") + "\r\n" +
         Tr("要么别的程序占了它——可以在“设置”里换一个端口。");
}

}  // namespace kavro
