// The ISA-L inflater's block headers and stored blocks
// (inflater_isal_state.h).
#pragma once

#include "inflater_isal_state.h"

// At a block's first bit: reads its header by zlib's rules and starts the
// block (or stops there, when asked to).
inflater_step inflater_read_header(inflater *f, inflater_io *io);

// Copies the stored block's bytes into the room.
inflater_step inflater_copy_stored(inflater *f, inflater_io *io);
