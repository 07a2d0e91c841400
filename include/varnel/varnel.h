// Everything an application uses: the database, describing classes,
// references and arrays, queries, cursors and errors.
#pragma once
#include "varnel/array.h"
#include "varnel/class.h"
#include "varnel/cursor.h"
#include "varnel/database.h"
#include "varnel/error.h"
#include "varnel/query.h"
#include "varnel/short_names.h"
