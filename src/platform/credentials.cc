#include "platform/credentials.h"

namespace corvane::credentials {

const Error ErrCredentialsUnsupported = Error::New("no credential store on this system");
const Error ErrCredentialNotFound = Error::New("no such credential");
const Error ErrCredentialStoreUnusable = Error::New("the credential store cannot be used");

}  // namespace corvane::credentials
