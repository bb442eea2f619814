// The console's one controller setting, shared by the local engine start, the installer and the update worker.
#pragma once
#include <string>

// The controller's base URL: the override variable when it is set and not empty, else the default address.
std::string ControllerBaseUrl();
// PEM file of private certificate authorities for an https controller; empty = the system's store.
std::string ControllerCaFile();
