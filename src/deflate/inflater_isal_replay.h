// The ISA-L inflater's replay: zlib decodes a block again from the
// checkpoint (inflater_isal_state.h).
#pragma once

#include "inflater_isal_state.h"

// zlib takes the block over from the checkpoint; skip is what it makes
// again that was delivered already.
inflater_step inflater_start_zlib(inflater *f, uint64_t skip);

// zlib decodes on into the room, to the end of the block or the damage.
inflater_step inflater_run_zlib(inflater *f, inflater_io *io);
