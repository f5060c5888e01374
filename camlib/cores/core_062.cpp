#include "camlib/cores/core_062.h"
