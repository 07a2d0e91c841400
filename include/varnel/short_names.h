// The short names for describing classes, as an application writes them:
//
//   struct Item {
//     const char* name;
//     TYPE_DESCRIPTOR(KEY(name, varnel::IndexHash));
//   };
//   REGISTER(Item);
//
// varnel/varnel.h includes this header; a program that wants none of these
// names in its way includes the headers it needs and the VARNEL_ forms.
#pragma once
#include "varnel/class.h"

#define TYPE_DESCRIPTOR(...) VARNEL_TYPE_DESCRIPTOR(__VA_ARGS__)
#define FIELD(x) VARNEL_FIELD(x)
#define KEY(x, flags) VARNEL_KEY(x, flags)
#define RELATION(x, inverse) VARNEL_RELATION(x, inverse)
#define OWNER(x, inverse) VARNEL_OWNER(x, inverse)
#define RAWFIELD(x) VARNEL_RAWFIELD(x)
#define RAWKEY(x, flags) VARNEL_RAWKEY(x, flags)
#define METHOD(m) VARNEL_METHOD(m)
#define REGISTER_IN(T, database) VARNEL_REGISTER_IN(T, database)
#define REGISTER(T) VARNEL_REGISTER(T)
