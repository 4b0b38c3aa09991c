#include "client/netx/net_error.h"

#include "platform/io.h"

namespace corvane::netx {
namespace {

void Collect(const Error& err, std::vector<const NetError*>& out) {
  if (!err) {
    return;
  }
  // err's own detail is the one As() finds first unless it came from a cause.
  const NetError* own = As<NetError>(err);
  for (const Error& cause : err.Causes()) {
    if (own != nullptr && As<NetError>(cause) == own) {
      own = nullptr;
      break;
    }
  }
  if (own != nullptr) {
    out.push_back(own);
  }
  for (const Error& cause : err.Causes()) {
    Collect(cause, out);
  }
}

}  // namespace

std::vector<const NetError*> NetErrors(const Error& err) {
  std::vector<const NetError*> out;
  Collect(err, out);
  return out;
}

bool IsEndOfInput(const Error& err) { return Is(err, io::ErrEOF) || Is(err, io::ErrUnexpectedEOF); }

}  // namespace corvane::netx
