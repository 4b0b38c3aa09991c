#include "client/reachability.h"

#include <cerrno>
#include <string_view>
#include <vector>

#include "client/netx/net_error.h"
#include "platform/context.h"
#include "platform/socket_error.h"

namespace corvane::client {
namespace {

using netx::NetError;
using netx::Op;

// The steps a network operation fails in; TLS and HTTP-protocol failures are not among them.
bool IsNetworkOp(Op op) {
  switch (op) {
    case Op::kConnectTarget:
    case Op::kConnectProxy:
    case Op::kSocks:
    case Op::kRead:
    case Op::kWrite:
      return true;
    default:
      return false;
  }
}

const NetError* OutermostNetworkOp(const Error& err) {
  for (const NetError* ne : netx::NetErrors(err)) {
    if (IsNetworkOp(ne->Op)) {
      return ne;
    }
  }
  return nullptr;
}

bool HasErrno(const Error& err, int number) {
  for (const NetError* ne : netx::NetErrors(err)) {
    if (ne->SysErrno == number) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsUnreachable(const Error& err) {
  if (!err || Is(err, ErrCanceled)) {
    return false;
  }
  for (const NetError* ne : netx::NetErrors(err)) {
    if (ne->Op == Op::kLookup) {
      return true;
    }
  }
  const NetError* outer = OutermostNetworkOp(err);
  return outer != nullptr && outer->Op == Op::kConnectTarget;
}

bool IsProxyUnreachable(const Error& err) {
  if (!err || Is(err, ErrCanceled)) {
    return false;
  }
  const NetError* outer = OutermostNetworkOp(err);
  return outer != nullptr && outer->Op == Op::kConnectProxy;
}

bool IsInvalidProxyURL(const Error& err) {
  const netx::RequestError* req = As<netx::RequestError>(err);
  if (req == nullptr) {
    return false;
  }
  const std::vector<const NetError*> steps = netx::NetErrors(req->Cause);
  return !steps.empty() && steps.front()->Op == Op::kInvalidProxy;
}

std::string PlatformReason(const Error& err) {
  for (const NetError* ne : netx::NetErrors(err)) {
    if (std::string words = sockerr::PlatformReason(ne->SysErrno); !words.empty()) {
      return words;
    }
  }
  return {};
}

std::string UnreachableReason(const Error& err) {
  for (const NetError* ne : netx::NetErrors(err)) {
    if (ne->Op != Op::kLookup) {
      continue;
    }
    if (ne->NotFound) {
      return "the host name does not resolve";
    }
    if (ne->TimedOut) {
      return "the host name lookup timed out";
    }
    return "the host name could not be looked up";
  }
  if (std::string words = PlatformReason(err); !words.empty()) {
    return words;
  }
  if (HasErrno(err, ECONNREFUSED)) {
    return "connection refused";
  }
  if (HasErrno(err, EHOSTUNREACH)) {
    return "no route to host";
  }
  if (HasErrno(err, ENETUNREACH)) {
    return "network is unreachable";
  }
  bool timed_out = HasErrno(err, ETIMEDOUT) || Is(err, ErrDeadlineExceeded);
  for (const NetError* ne : netx::NetErrors(err)) {
    timed_out = timed_out || ne->TimedOut;
  }
  if (timed_out) {
    return "connection timed out";
  }
  return "the connection failed";
}

}  // namespace corvane::client
