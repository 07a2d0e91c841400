// Passwords are stored hashed and never shown: the grid and the edit box show
// a mask in their place.
#pragma once
#include <QString>

// What stands for a stored password: the mask, or nothing when none is set.
QString storedPasswordText(const char* storedHash);
// Whether the box holds a newly typed password rather than the mask or
// nothing.
bool passwordWasTyped(const QString& boxText);
