#include "vekbtp/vekbtp.h"

namespace vekcppnet {

vekbtp::vekbtp(vekntp* ntp) : m_ntp(ntp) {}

// The transport belongs to the service, not to the framing.
vekbtp::~vekbtp() = default;

}  // namespace vekcppnet
