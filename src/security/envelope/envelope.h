#pragma once

// The sealed envelope in one include: sealing requests to the gateway's key (Sealer, Seal),
// opening its answers (Opener, Open), the published key (KeyInfo) and the errors callers
// tell apart. The gateway's side is in receiver.h.
#include "security/envelope/sealer.h"
#include "security/envelope/errors.h"
#include "security/envelope/key_info.h"
#include "security/envelope/opener.h"
#include "security/envelope/wire.h"
