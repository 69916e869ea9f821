// Built by the layering test only, never by default: a builder-layer source that
// includes a header of the lowest layer (found) and then one of the stream layer above
// it, which the builder layer's include path must refuse.
#include "quil_zav/types.h"
#include "quil_zav/stream/container.h"
