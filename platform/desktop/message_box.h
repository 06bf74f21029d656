// The native yes/no question: a GtkMessageDialog with no owner window,
// the information icon, Yes and No, brought to the front.
#pragma once

#include <string>

namespace tamrik {

// Runs on the UI thread and blocks until the user answers; true for Yes.
bool AskYesNo(const std::string& text, const std::string& caption);

}  // namespace tamrik
