#pragma once
// Locales built for a test, so that code which makes the user's locale
// global can be run in locales whose numbers look unlike the C locale's.
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "testing/kvtesting.h"

namespace kvtesting {

// Locales compiled with localedef from the system's locale sources into a
// temporary folder, which LOCPATH names while the object lives; LC_ALL,
// LOCPATH and the global locale (C++ and C) come back afterwards.
class built_locales {
public:
    explicit built_locales(const std::vector<std::string>& names);
    ~built_locales();
    built_locales(const built_locales&) = delete;
    built_locales& operator=(const built_locales&) = delete;

    // Empty when every locale was built; else why not, for a skip message.
    const std::string& why() const { return m_why; }

private:
    using env_value = std::pair<bool, std::string>;

    temp_dir m_dir;
    const env_value m_old_all;
    const env_value m_old_path;
    const std::locale m_old_locale;
    std::string m_why;
};

}  // namespace kvtesting
