#include "security/envelope/errors.h"

namespace corvane::envelope {

const Error ErrNotOpened =
    Error::New("envelope: the sealed response did not open (wrong key or changed in transit)");
const Error ErrEventOrder =
    Error::New("envelope: sealed stream event out of order, replayed or forged");
const Error ErrStreamCut = Error::New("envelope: sealed stream cut off before its end event");
const Error ErrAfterEnd = Error::New("envelope: data after the end of the sealed stream");
const Error ErrNotPadded = Error::New("envelope: plaintext not padded as format v1 requires");
const Error ErrLineTooLong = Error::New("sealed stream line too long");

Error NotPaddedError() {
  return Error::Join(ErrNotOpened.Message() + ": " + ErrNotPadded.Message(),
                     {ErrNotOpened, ErrNotPadded});
}

}  // namespace corvane::envelope
