// The part of socket.h that reads the same on every system (over socket_system.h).
#include "platform/socket.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/socket_system.h"

namespace corvane::sock {

UniqueSocket& UniqueSocket::operator=(UniqueSocket&& other) noexcept {
  if (this != &other) {
    Reset(other.Release());
  }
  return *this;
}

Fd UniqueSocket::Release() { return std::exchange(fd_, kInvalid); }

void UniqueSocket::Reset(Fd fd) {
  if (fd_ != kInvalid) {
    Close(fd_);
  }
  fd_ = fd;
}

long Send(Fd fd, const void* data, std::size_t size) {
  const ConstBuffer one{data, size};
  return Send(fd, std::span<const ConstBuffer>(&one, 1));
}

using detail::Raw;

std::string FormatAddress(const Address& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.Size == 0) {
    return "";
  }
  const sockaddr* sa = Raw(address);
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.Bytes.data());
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.Bytes.data());
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

int PortOf(const Address& address) {
  if (address.Size == 0) {
    return 0;
  }
  const sockaddr* sa = Raw(address);
  if (sa->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address.Bytes.data())->sin_port);
  }
  if (sa->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address.Bytes.data())->sin6_port);
  }
  return 0;
}

Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port,
                                     bool passive) {
  if (Error err = Startup()) {
    return Fail(err);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  const int rc =
      ::getaddrinfo(host.empty() && passive ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Error::New(detail::LookupErrorText(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  std::vector<Address> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a;
    if (ai->ai_addrlen > a.Bytes.size()) {
      continue;
    }
    std::memcpy(a.Bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.Size = static_cast<int>(ai->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

bool ParseIPv4(std::string_view text, std::array<unsigned char, 4>& out) {
  const std::string s(text);
  return !Startup() && ::inet_pton(AF_INET, s.c_str(), out.data()) == 1;
}

bool ParseIPv6(std::string_view text, std::array<unsigned char, 16>& out) {
  const std::string s(text);
  return !Startup() && ::inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

}  // namespace corvane::sock
