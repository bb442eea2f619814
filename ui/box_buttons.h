// The texts of the standard buttons in the console's message boxes, one table for every box the console shows.
#pragma once

class QMessageBox;

// Names the box's standard buttons (OK, Cancel, Yes, No, Retry, Close) in the console's language; call it after
// the buttons are added. Buttons of the box's own texts keep them.
void NameStandardButtons(QMessageBox& box);
