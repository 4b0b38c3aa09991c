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
  node->Message = std::move(message);
  node->Causes = std::move(causes);
  node->DetailType = type;
  node->Detail = std::move(detail);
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

const std::string& Error::Message() const { return node_ ? node_->Message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->Causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  if (!err || !target) {
    return !err && !target;
  }
  if (err.node_ == target.node_) {
    return true;
  }
  for (const Error& cause : err.node_->Causes) {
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
  if (node_->Detail && node_->DetailType == type) {
    return node_->Detail.get();
  }
  for (const Error& cause : node_->Causes) {
    if (const void* found = cause.FindDetail(type)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace corvane
