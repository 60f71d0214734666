#pragma once
// Which simulator links run, as the pilot chose in the settings ("sim": "auto", "msfs", "xplane").

namespace tre {

// Auto runs both links.
enum class SimChoice { Auto, Msfs, Xplane };

}  // namespace tre
