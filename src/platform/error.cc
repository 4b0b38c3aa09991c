#include "platform/error.h"

namespace corvane {
namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> causes, std::type_index type,
                  std::shared_ptr<const void> detail) {
  Error err;
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->causes = std::move(causes);
  node->detail_type = type;
  node->detail = std::move(detail);
  err.node_ = std::move(node);
  return err;
}

Error Error::New(std::string message) {
  return Make(std::move(message), {}, std::type_index(typeid(void)), nullptr);
}

Error Error::Wrap(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) {
    causes.push_back(std::move(cause));
  }
  return Make(std::move(message), std::move(causes), std::type_index(typeid(void)), nullptr);
}

Error Error::Join(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Make(std::move(message), std::move(causes), std::type_index(typeid(void)), nullptr);
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) {
    return !err && !target;
  }
  if (err.node_ == target.node_) {
    return true;
  }
  for (const Error& cause : err.node_->causes) {
    if (Is(cause, target)) {
      return true;
    }
  }
  return false;
}

const void* Error::FindDetail(std::type_index type) const {
  if (!node_) {
    return nullptr;
  }
  if (node_->detail && node_->detail_type == type) {
    return node_->detail.get();
  }
  for (const Error& cause : node_->causes) {
    if (const void* found = cause.FindDetail(type)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace corvane
