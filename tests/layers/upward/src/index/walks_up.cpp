// An index file that reaches up to the query layer: the check must refuse it.
#include "query/parser.h"
