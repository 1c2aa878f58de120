#pragma once

#include "pellum_sdk/action.h"
#include "pellum_sdk/crypto.h"
#include "pellum_sdk/error.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/link.h"
#include "pellum_sdk/logging.h"
#include "pellum_sdk/node_builder.h"
#include "pellum_sdk/node_path.h"
#include "pellum_sdk/requester.h"
#include "pellum_sdk/responder.h"
#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"
