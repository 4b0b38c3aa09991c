#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

// The operating system's own credential store where the program reaches it directly: on
// Windows the Credential Manager's generic credentials. Elsewhere there is none here
// (Supported() is false and every call fails with ErrCredentialsUnsupported); the Linux key
// store is a helper program instead.
//
// A credential is found by its target name. Its secret is kept as the caller's bytes; the
// copies this module makes are wiped before their memory is given back. Calls are local and
// short, but they are not cancellable: callers check their deadline around them.
namespace corvane::credentials {

extern const Error ErrCredentialsUnsupported;  // "no credential store on this system"
extern const Error ErrCredentialNotFound;      // the store holds no credential for the target
// The store cannot be used by this logon (no credential store for the session, or access
// refused by policy); kept apart from other failures so that callers can say the key store
// is unavailable.
extern const Error ErrCredentialStoreUnusable;

bool Supported();

// The secret of the generic credential named target.
Result<std::string> Read(std::string_view target);

// Creates or replaces the generic credential named target, persisted for this user on this
// machine (it does not roam to other machines). user and comment are shown by the system's
// credential manager; neither may hold a secret.
Error Write(std::string_view target, std::string_view user, std::string_view comment,
            std::string_view secret);

// Deletes the credential; a missing one fails with ErrCredentialNotFound.
Error Delete(std::string_view target);

}  // namespace corvane::credentials
