/*
 * Puts a modal yes/no question on the screen and runs GTK's nested main loop until it is answered.
 */
#include "platform/desktop/message_box.h"

#include <gtk/gtk.h>

namespace tamrik {

bool AskYesNo(const std::string& text, const std::string& caption) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog without a button gives another response code, so it counts as No.
  return answer == GTK_RESPONSE_YES;
}

}  // namespace tamrik
