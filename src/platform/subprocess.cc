#include "platform/subprocess.h"

namespace corvane::subprocess {

const Error ErrNotFound = Error::New("executable file not found in $PATH");
const Error ErrOutputTooLarge = Error::New("subprocess: output too large");

}  // namespace corvane::subprocess
