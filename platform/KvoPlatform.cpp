#include "platform/KvoPlatform.h"
