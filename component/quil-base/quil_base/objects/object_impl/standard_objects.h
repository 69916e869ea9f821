#pragma once
// Every bound kind of the named-object codec: the 14 standard kinds and the typeless
// kind. Include the kind's own header where only one is needed.
#include "quil_base/objects/object_impl/contract.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/object_impl/object_map.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base/objects/object_impl/tx.h"
#include "quil_base/objects/object_impl/typeless.h"
