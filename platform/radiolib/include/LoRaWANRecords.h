// The LoRaWAN node's persistent records: the nonces record (16 bytes) and the
// session record (290 bytes), their field offsets and their checksum, under
// the library's names (plain int constants, as the library has them). The
// node exports and takes back these exact bytes; the store keeps them from
// wake to wake. The layout is contract/records.h, which the image inspector
// reads too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "contract/records.h"

#define RADIOLIB_LORAWAN_NONCES_BUF_SIZE static_cast<int>(contract::records::nonces::kBytes)
#define RADIOLIB_LORAWAN_SESSION_BUF_SIZE static_cast<int>(contract::records::session::kBytes)

// Nonces record.
#define RADIOLIB_LORAWAN_NONCES_VERSION static_cast<int>(contract::records::nonces::kVersion)
#define RADIOLIB_LORAWAN_NONCES_MODE static_cast<int>(contract::records::nonces::kMode)
#define RADIOLIB_LORAWAN_NONCES_CLASS static_cast<int>(contract::records::nonces::kClass)
#define RADIOLIB_LORAWAN_NONCES_PLAN static_cast<int>(contract::records::nonces::kPlan)
#define RADIOLIB_LORAWAN_NONCES_CHECKSUM static_cast<int>(contract::records::nonces::kChecksum)
#define RADIOLIB_LORAWAN_NONCES_DEV_NONCE static_cast<int>(contract::records::nonces::kDevNonce)
#define RADIOLIB_LORAWAN_NONCES_JOIN_NONCE static_cast<int>(contract::records::nonces::kJoinNonce)
#define RADIOLIB_LORAWAN_NONCES_ACTIVE static_cast<int>(contract::records::nonces::kActive)
#define RADIOLIB_LORAWAN_NONCES_SIGNATURE static_cast<int>(contract::records::nonces::kSignature)

#define RADIOLIB_LORAWAN_NONCES_VERSION_VAL static_cast<int>(contract::records::nonces::kVersionValue)
#define RADIOLIB_LORAWAN_MODE_OTAA static_cast<int>(contract::records::nonces::kModeOtaa)
#define RADIOLIB_LORAWAN_CLASS_A static_cast<int>(contract::records::nonces::kClassA)

// Session record.
#define RADIOLIB_LORAWAN_SESSION_NWK_SENC_KEY static_cast<int>(contract::records::session::kNwkSEncKey)
#define RADIOLIB_LORAWAN_SESSION_APP_SKEY static_cast<int>(contract::records::session::kAppSKey)
#define RADIOLIB_LORAWAN_SESSION_FNWK_SINT_KEY static_cast<int>(contract::records::session::kFNwkSIntKey)
#define RADIOLIB_LORAWAN_SESSION_SNWK_SINT_KEY static_cast<int>(contract::records::session::kSNwkSIntKey)
#define RADIOLIB_LORAWAN_SESSION_DEV_ADDR static_cast<int>(contract::records::session::kDevAddr)
#define RADIOLIB_LORAWAN_SESSION_NONCES_SIGNATURE static_cast<int>(contract::records::session::kNoncesSignature)
#define RADIOLIB_LORAWAN_SESSION_FCNT_UP static_cast<int>(contract::records::session::kFCntUp)
#define RADIOLIB_LORAWAN_SESSION_N_FCNT_DOWN static_cast<int>(contract::records::session::kNFCntDown)
#define RADIOLIB_LORAWAN_SESSION_A_FCNT_DOWN static_cast<int>(contract::records::session::kAFCntDown)
#define RADIOLIB_LORAWAN_SESSION_ADR_FCNT static_cast<int>(contract::records::session::kAdrFCnt)
#define RADIOLIB_LORAWAN_SESSION_CONF_FCNT_UP static_cast<int>(contract::records::session::kConfFCntUp)
#define RADIOLIB_LORAWAN_SESSION_CONF_FCNT_DOWN static_cast<int>(contract::records::session::kConfFCntDown)
#define RADIOLIB_LORAWAN_SESSION_RJ_COUNT0 static_cast<int>(contract::records::session::kRjCount0)
#define RADIOLIB_LORAWAN_SESSION_RJ_COUNT1 static_cast<int>(contract::records::session::kRjCount1)
#define RADIOLIB_LORAWAN_SESSION_HOMENET_ID static_cast<int>(contract::records::session::kHomeNetId)
#define RADIOLIB_LORAWAN_SESSION_VERSION static_cast<int>(contract::records::session::kVersion)
#define RADIOLIB_LORAWAN_SESSION_LINK_ADR static_cast<int>(contract::records::session::kLinkAdr)
#define RADIOLIB_LORAWAN_SESSION_DUTY_CYCLE static_cast<int>(contract::records::session::kDutyCycle)
#define RADIOLIB_LORAWAN_SESSION_RX_PARAM_SETUP static_cast<int>(contract::records::session::kRxParamSetup)
#define RADIOLIB_LORAWAN_SESSION_RX_TIMING_SETUP static_cast<int>(contract::records::session::kRxTimingSetup)
#define RADIOLIB_LORAWAN_SESSION_TX_PARAM_SETUP static_cast<int>(contract::records::session::kTxParamSetup)
#define RADIOLIB_LORAWAN_SESSION_ADR_PARAM_SETUP static_cast<int>(contract::records::session::kAdrParamSetup)
#define RADIOLIB_LORAWAN_SESSION_REJOIN_PARAM_SETUP static_cast<int>(contract::records::session::kRejoinParamSetup)
#define RADIOLIB_LORAWAN_SESSION_UL_CHANNELS static_cast<int>(contract::records::session::kUplinkChannels)
#define RADIOLIB_LORAWAN_SESSION_DL_CHANNELS static_cast<int>(contract::records::session::kDownlinkChannels)
#define RADIOLIB_LORAWAN_SESSION_AVAILABLE_CHANNELS static_cast<int>(contract::records::session::kAvailableChannels)
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE static_cast<int>(contract::records::session::kMacQueue)
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_LEN static_cast<int>(contract::records::session::kMacQueueLen)
#define RADIOLIB_LORAWAN_SESSION_SIGNATURE static_cast<int>(contract::records::session::kSignature)

#define RADIOLIB_LORAWAN_SESSION_LINK_ADR_LEN static_cast<int>(contract::records::session::kLinkAdrBytes)
#define RADIOLIB_LORAWAN_SESSION_UL_CHANNEL_LEN static_cast<int>(contract::records::session::kUplinkChannelBytes)
#define RADIOLIB_LORAWAN_SESSION_DL_CHANNEL_LEN static_cast<int>(contract::records::session::kDownlinkChannelBytes)
#define RADIOLIB_LORAWAN_SESSION_MAC_QUEUE_SIZE static_cast<int>(contract::records::session::kMacQueueBytes)
#define RADIOLIB_LORAWAN_NUM_DYNAMIC_CHANNELS static_cast<int>(contract::records::session::kChannelEntries)

namespace LoRaWANRecords {

using contract::get16;
using contract::get24;
using contract::get32;
using contract::get64;
using contract::put16;
using contract::put24;
using contract::put32;
using contract::put64;
using contract::records::checkSum16;

inline bool nonces_signature_ok(const uint8_t* n) { return contract::records::noncesSignatureOk(n); }
inline bool session_signature_ok(const uint8_t* s) { return contract::records::sessionSignatureOk(s); }
inline void sign_nonces(uint8_t* n) { contract::records::signNonces(n); }
inline void sign_session(uint8_t* s) { contract::records::signSession(s); }
// Whether the session record was made under this nonces record.
inline bool session_belongs_to(const uint8_t* s, const uint8_t* n) { return contract::records::sessionBelongsTo(s, n); }

}  // namespace LoRaWANRecords
