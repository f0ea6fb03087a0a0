/*
 * Out-of-line constructor and destructor of the module base: the constructor copies the factory's
 * five arguments into the protected fields.
 */
#include "vekmodule/vekmodule.h"

namespace vekcppnet {

vekmodule::vekmodule(vekbtp* btp, const std::string& bsid, const std::string& text1,
                     const std::string& note, const std::string& text2)
    : m_btp(btp), m_bsid(bsid), m_text1(text1), m_note(note), m_text2(text2) {}

vekmodule::~vekmodule() = default;

}  // namespace vekcppnet
