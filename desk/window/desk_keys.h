// Qt's key codes as the virtual-key codes the desktop channel carries: positional US layout, so a shifted symbol
// sends the key it sits on and the keypad keeps its own codes.
#pragma once
#include <Qt>

// 0 for a key the channel has no code for.
int QtKeyToVirtualKey(int qtKey, Qt::KeyboardModifiers modifiers);
