// The JSON records of the cloud service conversation.
//
// Plain structs with the service's field names. Conventions:
// - Every value is optional: std::optional<...> is absent or present (a present text may be "").
//   Lists are std::optional<std::vector<...>>: absent and present-but-empty differ.
// - Text enumerations (the service may send values we do not know; they are kept as received)
//   are plain std::string; "" means absent and is not written. The comment names the
//   enumeration type and the values the system uses.
// - Timestamps are std::optional<tutil::Time> (UTC). "service timestamp" and "plain timestamp"
//   differ only in how they are read (see json.hpp).
// - The four response records (DevicePingResponse, DeviceQueryProvisionResponse, FeedInfo,
//   FrameSetResult) carry Response, the HTTP answer that produced them; it is set by the client,
//   never encoded, and absent in a record decoded from text.
//
// JSON: EncodeJSON(rec), DecodeJSON<T>(text), DecodeJSONInto(text, rec) from json.hpp work on
// every record below; the field tables (key order and keys) are at the end of this file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tutil/time.hpp"
#include "zindor-apis-v2/models/json.hpp"

namespace zindorapisv2 {

using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptInt = std::optional<int32_t>;
using OptNumber = std::optional<double>;
using OptTime = std::optional<tutil::Time>;
using OptTextList = std::optional<std::vector<std::string>>;

// HTTP answer that produced a response record: status code and headers (in arrival order,
// names as sent).
struct HttpResponse {
  // Stays 0 until an answer is filled in; no HTTP status has that value.
  int StatusCode = 0;
  // Pairs in a list rather than a map, so a header sent twice keeps both values and Header returns
  // the first of them. HttpResponse has no field table, so EncodeJSON does not accept it.
  std::vector<std::pair<std::string, std::string>> Headers;

  // Value of the first header with this name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // Compares names by exact letter case and in order, unlike Header: the same headers in another
  // order make two answers unequal.
  bool operator==(const HttpResponse&) const = default;
};

// ---------------------------------------------------------------- records sent by the worker

struct DeviceClientStatus {
  std::string Status;   // enumeration Status; never sent
  OptText Message;      // never set
  // The encoder escapes line breaks and control characters and replaces bytes that are not UTF-8,
  // so raw log text cannot break the JSON around it.
  OptText Log;          // whole in-memory log of the worker
  // The plain kind matters on reading only: "2024-05-01T10:00:00" without a zone is refused. The
  // written form is that of a service timestamp.
  OptTime StartedAt;    // plain timestamp: worker start time (UTC)
  bool operator==(const DeviceClientStatus&) const = default;
};

// Part of both the ping and the provision query. Arch and Architecture are separate JSON keys, and
// the codec fills neither from the other.
struct ClientInfo {
  OptText Package;
  OptText Name;        // AppInternalName
  OptText Version;     // AppVersion
  OptText Platform;    // GetAppPlatform()
  OptText Arch;        // AppArch
  OptText Architecture;
  OptText Other;
  OptText BuildType;   // AppBuildType
  bool operator==(const ClientInfo&) const = default;
};

// Part of both the ping and the provision query. Absent texts leave no trace in the JSON, so a
// record with only Hostname set is written as {"Hostname":"cam1"}.
struct HostDeviceInfo {
  OptText SV;
  std::string Type;    // enumeration Type; never set by this program
  OptText ID;          // "Id"
  OptText FirmwareVersion;
  OptText HardwareVersion;
  OptText SystemSku;
  OptText ProductName;
  OptText Manufacturer;
  OptText FriendlyName;
  OptText SystemFamily;
  OptText SystemVersion;
  OptText OperatingSystem;
  OptText SystemArchitecture;
  OptText OutboundIPv4;
  OptText OutboundIPv6;
  OptText MACAddresses;
  OptText Hostname;
  // A JSON document carried inside a JSON string, so its quotes are escaped:
  // {"DeviceInitError":""} appears as "{\"DeviceInitError\":\"\"}". Reading it takes two steps:
  // decode the outer record, then decode this text as HostDeviceInfoProperties.
  OptText Properties;  // JSON text of HostDeviceInfoProperties (ping only)
  bool operator==(const HostDeviceInfo&) const = default;
};

// Encoded with EncodeJSON into HostDeviceInfo.Properties; normally {"DeviceInitError":""}.
struct HostDeviceInfoProperties {
  OptText LocalHttpCreds;   // never set by this program
  // A present "" is still written and makes IsEmpty false; only an absent value leaves the key
  // out.
  OptText DeviceInitError;  // always present, "" when there is none
  // True when both fields are absent.
  bool IsEmpty() const { return !LocalHttpCreds.has_value() && !DeviceInitError.has_value(); }
  bool operator==(const HostDeviceInfoProperties&) const = default;
};

// The sending counterpart of DeviceDescription, with the same three keys. They are two unrelated
// types, so a received description has to be copied field by field before it can be sent.
struct DeviceDescriptionRequest {
  OptText Name;
  OptText Description;
  OptText Tags;
  bool operator==(const DeviceDescriptionRequest&) const = default;
};

struct DeviceDescription {
  OptText Name;
  OptText Description;
  OptText Tags;
  bool operator==(const DeviceDescription&) const = default;
};

// Absent parts are left out altogether, so a ping with nothing set is {}. Members named after
// their own type spell it with zindorapisv2:: because the member name hides the type name inside
// the struct; without the qualifier one name would have two meanings there, which the language
// forbids.
struct DevicePingRequest {
  std::optional<zindorapisv2::DeviceClientStatus> DeviceStatus;
  std::optional<zindorapisv2::ClientInfo> ClientInfo;
  std::optional<zindorapisv2::HostDeviceInfo> HostDeviceInfo;
  std::optional<zindorapisv2::DeviceDescriptionRequest> DeviceDescription;  // never set by the ping
  // When absent, the key is not sent; a present Time{} would go out as "0001-01-01T00:00:00Z",
  // which is not the same thing.
  OptTime IfModifiedSince;                                                   // service timestamp
  bool operator==(const DevicePingRequest&) const = default;
};

struct DeviceProvisionEvidence {
  OptText ID;            // "Id": hardware identifier
  OptText IDPrevious;    // "IdPrevious"
  OptText IDSource;      // "IdSource": "mac" or "hostname"
  OptText IDScope;       // "IdScope": "azena", "axis" or "default"
  OptText ContextToken;  // DPPCT
  OptText PairToken;     // TempProvisionToken of the previous answer
  OptText DeviceType;
  bool operator==(const DeviceProvisionEvidence&) const = default;
};

// Carries the same status, client and host records as the ping, plus the evidence. DeviceType must
// be non-empty to be sent, since the encoder drops an empty enumeration without an error.
struct DeviceQueryProvisionRequest {
  std::string DeviceType;  // enumeration DeviceType: "Station"
  OptText TempProvisionToken;
  std::optional<zindorapisv2::DeviceProvisionEvidence> ProvisionEvidence;
  std::optional<zindorapisv2::DeviceClientStatus> DeviceStatus;
  std::optional<zindorapisv2::ClientInfo> ClientInfo;
  std::optional<zindorapisv2::HostDeviceInfo> HostDeviceInfo;
  std::optional<zindorapisv2::DeviceDescriptionRequest> DeviceDescription;
  bool operator==(const DeviceQueryProvisionRequest&) const = default;
};

// ------------------------------------------------------------ station configuration records

struct DisplayControl {
  // An unknown mode is kept as text, so code that compares it needs a branch for other values.
  std::string DisplayBrightnessControlMode;  // enumeration DisplayBrightnessControlMode
  // The brightness numbers are not range-checked on reading, and Min is not compared with Max. An
  // infinite or NaN value silently drops its key when written.
  OptNumber DisplayBrightnessAdjustment;
  OptNumber DisplayBrightnessMin;
  OptNumber DisplayBrightnessMax;
  OptNumber DisplayBrightness;
  OptFlag HideCursor;
  bool operator==(const DisplayControl&) const = default;
};

// Used in the station configuration and, twice, in the window configuration. EncodeJSON writes
// AdminPassword like other texts, so the JSON text of a record that holds this one falls under the
// same no-logging rule.
struct DeviceConfig {
  OptFlag ShowTrace;
  OptText AdminUsername;
  OptText AdminPassword;  // credential: never logged
  std::optional<zindorapisv2::DisplayControl> DisplayControl;
  // The service's zero time "0001-01-01T00:00:00Z" decodes as a present Time{}, so has_value alone
  // does not tell that a reboot was asked for; tutil::IsZero has to be checked as well.
  OptTime RebootRequestedAt;   // service timestamp
  OptTime RestartRequestedAt;  // service timestamp
  bool operator==(const DeviceConfig&) const = default;
};

struct DeviceFeedAttachment {
  OptText FeedID;  // "FeedId"
  OptText FeedSid;
  OptText DeviceChannel;
  bool operator==(const DeviceFeedAttachment&) const = default;
};

// Appears for the station as a whole and again per camera; the codec merges neither into the
// other.
struct DeviceCaptureConfig {
  OptTime ChangeTimestamp;  // service timestamp
  // Order is kept on reading, and a null element becomes an entry with nothing set:
  // [null,{"FeedId":"7"}] gives two entries, the first without a FeedID. Code that takes the first
  // one must allow for an empty list and for a missing ID.
  std::optional<std::vector<DeviceFeedAttachment>> FeedAttachments;  // first one names the channel's feed
  bool operator==(const DeviceCaptureConfig&) const = default;
};

struct ExternalCallbackConfig {
  OptText CommandPath;
  OptText CommandArgs;
  // A text, so the JSON number 30 is refused as the wrong kind and only "30" is read; the digits
  // themselves are not checked by the codec.
  OptText MaxExecTime;         // decimal number of seconds
  OptTime ManualTriggerReqAt;  // service timestamp
  bool operator==(const ExternalCallbackConfig&) const = default;
};

// JSON keys start in lower case (except Cmd_ReqAt and Cmd).
struct PTZConfig {
  // On reading, "Mode" is accepted for "mode" too, since keys fall back to a match without letter
  // case. On writing, the lower-case spelling from the table is used.
  OptText Mode;              // "mode"
  OptText Location;          // "location"
  OptText RestLocation;      // "restLocation"
  OptText InactiveInterval;  // "inactiveInterval"
  OptText OverrideInterval;  // "overrideInterval"
  // Keeps the underscore so that ZS_F can use the member name as the key.
  OptTime Cmd_ReqAt;         // "Cmd_ReqAt", service timestamp
  OptText Cmd;               // "Cmd"
  bool operator==(const PTZConfig&) const = default;
};

// One flat record for several kinds of source: capture device, file system, callback and network
// fields stand side by side, and the codec does not check that the ones set fit SourceType.
struct DeviceSourceConfig {
  OptText SourceID;                  // "SourceId"
  OptText SourceType;                // "SourceType"
  OptText SourceChannel;             // "SourceChannel"
  OptText ContentType;               // "ContentType"
  OptText CaptureDeviceId;           // "CaptureDevice_Id"
  OptText CaptureDeviceImageFormat;  // "CaptureDevice_ImageFormat"
  OptText CaptureDeviceStreamType;   // "CaptureDevice_StreamType"
  OptText CaptureDeviceFrameRate;    // "CaptureDevice_FrameRate"
  OptText FileSystemPath;            // "FileSystem_Path"
  OptText CallbackType;              // "Callback_Type"
  std::optional<ExternalCallbackConfig> CallbackConfig;  // "Callback_Config"
  OptText NetworkURI;                // "Network_Uri"
  OptText NetworkUsername;           // "Network_Username"
  // Like AdminPassword, it is part of the encoded JSON and of operator==.
  OptText NetworkPassword;           // "Network_Password" (credential: never logged)
  OptText NetworkOptions;            // "Network_Options"
  OptText FrameResolution;           // "FrameResolution"
  OptText FocusValue;                // "FocusValue"
  OptText FocusMode;                 // "FocusMode"
  OptTime AutoFocus_ReqAt;           // "AutoFocus_ReqAt"
  OptTime ImagePreviewReqAt;         // "ImagePreview_RequestedAt"
  OptTime ImagePreviewCapturedAt;    // "ImagePreview_CapturedAt"
  OptText ImagePreviewMode;          // "ImagePreview_Mode": "VeryFast", "Fast", "Medium", "Slow", "VerySlow"
  std::optional<zindorapisv2::PTZConfig> PTZConfig;  // "PTZ_Config"
  OptTime CustomCommandReqAt;        // "CustomCommand_RequestedAt"
  OptTime CustomCommandCapturedAt;   // "CustomCommand_CapturedAt"
  OptText CustomCommandValue;        // "CustomCommand_Value"
  OptText CaptureCommandValue;       // "CaptureCommand_Value"
  bool operator==(const DeviceSourceConfig&) const = default;
};

// One Persist flag stands beside two pairs of directory and options, the second pair spelled
// Persist2; there is no separate flag for the second.
struct DeviceCameraContentConfig {
  OptFlag Persist;
  OptText PersistDir;
  OptText Persist2Dir;
  OptText PersistOptions;
  OptText Persist2Options;
  OptFlag Buffer;
  OptText BufferDir;
  OptText OfflineCaptureMode;  // "FeedSchedule" (when absent), "NoCapture", "AlwaysOn1Min", ...
  bool operator==(const DeviceCameraContentConfig&) const = default;
};

// The intervals are texts that the codec passes through unparsed, so a malformed one is not
// noticed at decoding.
struct DeviceCameraPowerControlConfig {
  OptFlag ControlPower;
  OptText PowerControlMode;
  OptText PowerUpWarmupInterval;
  OptText PowerDownTriggerInterval;
  OptText PowerCycleOnFailureInterval;
  std::optional<ExternalCallbackConfig> PowerUpCallback;
  std::optional<ExternalCallbackConfig> PowerDownCallback;
  OptText DeviceRebootOnFailureInterval;
  bool operator==(const DeviceCameraPowerControlConfig&) const = default;
};

// One entry of ZindorStationConfig.Cameras. The decoder fills in none of the defaults named below:
// a camera sent as {} has no State and no Channel, and whoever reads it must treat that as
// "Enabled" and "default".
struct DeviceCameraConfig {
  OptText State;    // "Enabled" (when absent) or "Disabled"
  OptText Channel;  // "default" when absent
  std::optional<DeviceSourceConfig> SourceConfig;
  std::optional<DeviceCameraContentConfig> ContentConfig;
  std::optional<DeviceCameraPowerControlConfig> PowerControlConfig;
  // Lists are replaced as a whole on decoding, so the position of a camera says nothing about its
  // identity across two configurations; this text does.
  OptText ConfigID;         // "ConfigId": stable identity of the channel
  OptTime ConfigTimestamp;  // service timestamp
  std::optional<DeviceCaptureConfig> CaptureConfig;
  bool operator==(const DeviceCameraConfig&) const = default;
};

struct DeviceTunnelConfig {
  OptText EnabledState;  // "Enabled"
  bool operator==(const DeviceTunnelConfig&) const = default;
};

struct FeedAttachmentInfo {
  OptText FeedID;  // "FeedId"
  OptText FeedName;
  OptText FeedDescription;
  OptFlag IsPaired;
  bool operator==(const FeedAttachmentInfo&) const = default;
};

struct DeviceQueryResult {
  std::optional<std::vector<FeedAttachmentInfo>> Feeds;
  bool operator==(const DeviceQueryResult&) const = default;
};

// Decoding over an existing record merges: nested records keep the fields that the text does not
// name, while lists start afresh. A text with one camera, read over a record with three, leaves
// one camera, and Device stays as it was. Decode into a new record when old values must not
// remain.
struct ZindorStationConfig {
  std::optional<DeviceConfig> Device;
  std::optional<DeviceCaptureConfig> Capture;
  std::optional<std::vector<DeviceCameraConfig>> Cameras;
  std::optional<DeviceTunnelConfig> Tunnel;
  std::optional<DeviceQueryResult> QueryResult;
  OptText ConfigID;         // "ConfigId"
  OptTime ConfigTimestamp;  // service timestamp
  // Includes ConfigTimestamp, so two configurations that differ in nothing but that time compare
  // unequal.
  bool operator==(const ZindorStationConfig&) const = default;
};

// The three enumeration members are plain strings, so a missing key or a null leaves their old
// value in place when the record is reused; in a new record it leaves "".
struct DeviceProperties {
  OptText ID;                 // "Id": becomes zdId
  OptText Tid;
  std::string DeviceType;     // enumeration DeviceType1
  std::string DeviceState;    // enumeration DeviceState
  std::string ActivityState;  // enumeration ActivityState
  std::optional<zindorapisv2::DeviceDescription> Description;
  OptText ViewURL;            // "ViewUrl"
  OptText ManageURL;          // "ManageUrl"
  OptText ZDToken;            // becomes zdToken
  OptText Hostname;
  bool operator==(const DeviceProperties&) const = default;
};

// Name and Description here are separate from those in Prop->Description; the codec reads each
// from its own place in the JSON.
struct Device {
  std::optional<DeviceProperties> Prop;
  std::optional<ZindorStationConfig> Config;
  OptText Name;
  OptText Description;
  bool operator==(const Device&) const = default;
};

// ------------------------------------------------------------------ display-device records

struct PlayModeConfig {
  std::string PlayMode;             // enumeration PlayMode
  std::string FrameFitMode;         // enumeration FrameFitMode
  std::string PlaySelectionMode;    // enumeration PlaySelectionMode
  std::string ContentInfoShowMode;  // enumeration ContentInfoShowMode
  std::string ContentInfoSizeMode;  // enumeration ContentInfoSizeMode
  OptText Interval;
  // A null inside such a list decodes to "", so length and positions stay those of the JSON array:
  // ["a",null] gives two entries.
  OptTextList FeedIds;
  OptTextList ResourceIds;
  OptTextList KnownResourceIds;
  bool operator==(const PlayModeConfig&) const = default;
};

// State, Duration and ItemType are OptText, so a "" in them is kept and written again; the two
// enumeration members drop it.
struct PlayItem {
  OptText State;
  OptTime CreatedAt;
  OptText Duration;
  // Only a JSON integer within 32 bits is read: 3.0 and 2147483648 are both refused, and the field
  // stays as it was.
  OptInt Iterations;
  std::string AdvanceMode;     // enumeration AdvanceMode
  std::string ResumeBehavior;  // enumeration ResumeBehavior
  OptText ItemType;
  std::optional<PlayModeConfig> PlayModeConfiguration;
  bool operator==(const PlayItem&) const = default;
};

// Its AdvanceMode belongs to another enumeration than that of PlayItem, so a value must not be
// carried from one to the other without a check.
struct PlaySequence {
  OptTime CreatedAt;
  OptTime UpdatedAt;
  OptText Duration;
  OptInt Iterations;
  std::string AdvanceMode;  // enumeration AdvanceMode1
  std::optional<std::vector<PlayItem>> Items;
  OptText Scenario;
  bool operator==(const PlaySequence&) const = default;
};

// Nesting goes from playlist to sequences, items and play mode. The decoder follows it by
// recursion between ReadRecord and ReadValue, and an error from deep inside names only the
// innermost key, not the path to it.
struct PlayerPlaylist {
  OptTime CreatedAt;
  std::optional<std::vector<PlaySequence>> Sequences;
  bool operator==(const PlayerPlaylist&) const = default;
};

struct PlayerConfig {
  std::string ContentMode;  // enumeration ContentMode
  std::optional<PlayerPlaylist> Playlist;
  bool operator==(const PlayerConfig&) const = default;
};

// DeviceConfiguration and Device have the same type but different keys, as do PlayerConfiguration
// and Player. The codec fills each from its own key and prefers neither; the choice is left to the
// reader of the record.
struct ZindorWindowConfig {
  std::optional<DeviceConfig> DeviceConfiguration;
  std::optional<DeviceConfig> Device;
  std::optional<PlayerConfig> PlayerConfiguration;
  std::optional<PlayerConfig> Player;
  std::string NoContentPlayMode;  // "NoContent_PlayMode", enumeration NoContentPlayMode
  OptText ConfigID;               // "ConfigId"
  OptTime ConfigTimestamp;
  bool operator==(const ZindorWindowConfig&) const = default;
};

// ----------------------------------------------------------- records received by the worker

struct DevicePingResponse {
  // Decoding into a used record keeps the old answer here. operator== does compare it, so two
  // pings with the same content but different headers are unequal.
  std::optional<HttpResponse> Response;  // never encoded
  OptTime ChangeTimestamp;
  std::optional<zindorapisv2::Device> Device;  // absent: the answer carries no configuration
  std::string State;                           // enumeration State
  std::optional<ZindorWindowConfig> Configuration;
  bool operator==(const DevicePingResponse&) const = default;
};

struct DeviceQueryProvisionResponse {
  std::optional<HttpResponse> Response;  // never encoded
  // Empty when the answer has no such key, so a test for "Active" also fails for an incomplete
  // answer.
  std::string ProvisionState;            // enumeration ProvisionState: "Active" = provisioned
  OptText PairKey;
  OptText PairURL;  // "PairUrl"
  OptText PairQRCode;
  OptText TempProvisionToken;
  OptText AccessToken;
  std::optional<zindorapisv2::Device> Device;
  bool operator==(const DeviceQueryProvisionResponse&) const = default;
};

// Timing of the last frame the service received. Written with its keys in byte order:
// "Last_At", "Last_AtSource_At", "Name"; {} when none is present.
struct PayloadStats {
  OptText Name;
  // The JSON names contain underscores, which the case-insensitive match does not ignore: "LastAt"
  // is not read.
  OptTime LastAt;          // "Last_At"
  OptTime LastAtSourceAt;  // "Last_AtSource_At": capture time of the feed's last frame
  bool operator==(const PayloadStats&) const = default;
};

// A present but empty ResponseTiming is written as {"ResponseTiming":{}}; an absent one gives {}.
struct ImageCaptureRequest {
  std::optional<PayloadStats> ResponseTiming;
  bool operator==(const ImageCaptureRequest&) const = default;
};

// One stretch of the offline schedule. It points to its settings by index, so several intervals
// can share one set.
struct ImageCaptureRequestIntervalOffline {
  OptTime StartAt;  // plain timestamp
  // A null in the JSON counts as absent and so as open-ended. The zero-time text does not: it
  // decodes to a present Time{}.
  OptTime EndAt;    // plain timestamp; absent = open-ended
  // Any 32-bit integer is accepted, negative ones included; the decoder does not compare it with
  // the size of Instances.
  OptInt Instance;  // index into Instances
  bool operator==(const ImageCaptureRequestIntervalOffline&) const = default;
};

struct ImageCaptureRequestInstanceOffline {
  OptText AcceptInterval;        // "Accept_Interval"
  OptText AcceptIntervalOffset;  // "Accept_Interval_Offset"
  OptText StoreInterval;         // "Store_Interval"
  bool operator==(const ImageCaptureRequestInstanceOffline&) const = default;
};

struct ImageCaptureRequestInstancesOffline {
  std::optional<std::vector<ImageCaptureRequestIntervalOffline>> Intervals;
  // Position is what ImageCaptureRequestIntervalOffline.Instance refers to. Reading keeps the
  // array order and turns a null element into an empty entry, so later indexes do not shift.
  std::optional<std::vector<ImageCaptureRequestInstanceOffline>> Instances;
  OptTime GeneratedAt;
  OptText ETag;   // "Etag"
  OptText State;  // "Disabled" turns offline operation off; "Unchanged" when the tag matched
  bool operator==(const ImageCaptureRequestInstancesOffline&) const = default;
};

struct ImageCaptureRequestInstance {
  OptText AcceptInterval;                    // "Accept_Interval"
  OptText AcceptIntervalOffset;              // "Accept_Interval_Offset"
  OptText StoreInterval;                     // "Store_Interval"
  OptInt StoreQuality;                       // "Store_Quality"
  OptText Tags;
  OptInt NonLiveBatchFrameCount;
  OptInt NonLiveBatchSize;
  OptInt BandwidthSavingsLevel;
  std::optional<zindorapisv2::ImageCaptureRequest> ImageRequest;
  OptText AcceptIntervalDefaultConditioned;  // "Accept_Interval_DefaultConditioned"
  OptText AcceptIntervalOrZero;              // "Accept_Interval_OrZero"
  // IsActive, IsExpired and IsNeverActive are separate flags; contradictory combinations decode
  // without an error.
  OptFlag IsActive;                          // absent counts as not active
  std::string State;                         // enumeration State1
  std::string Options;                       // enumeration Options1
  OptTime QueryTime;
  OptTime ScheduleQueryTime;
  OptText TimeUntilScheduledChange;
  OptText NextActiveSchedule;                // "NextActive_Schedule"
  OptText NextActiveTimeUntil;               // "NextActive_TimeUntil"
  OptText TimeUntilExpired;
  OptFlag IsExpired;
  OptFlag IsNeverActive;
  OptTextList ActiveSchedules;
  OptText RequestID;                         // "RequestId"
  // When it is absent on the first request, the log summary reads "No inst.".
  std::optional<ImageCaptureRequestInstancesOffline> OfflineInstances;
  bool operator==(const ImageCaptureRequestInstance&) const = default;
};

struct Requests {
  OptTime ConfigurationTimestamp;
  OptTime ChangedAt;  // "Changed_At"
  // Order counts for GetOfflineStateMsg, which looks at the first entry only; an absent or empty
  // list gives "No req.".
  std::optional<std::vector<ImageCaptureRequestInstance>> RequestInstancesImage;  // "RequestInstances_Image"
  bool operator==(const Requests&) const = default;
};

struct Feed {
  std::string State;      // enumeration State3
  std::string FeedState;  // enumeration FeedState: "Capture" enables capture
  OptText ID;             // "Id"
  std::optional<zindorapisv2::Requests> Requests;
  bool operator==(const Feed&) const = default;
};

struct FeedInfo {
  std::optional<HttpResponse> Response;  // never encoded
  std::optional<zindorapisv2::Feed> Feed;
  // One-line summary of the feed's offline schedule for the logs: "No req.", "No inst." or
  // "State: Enabled, ETag: abc, InsC: 3, IntC: 2" (parts present only when their field is).
  std::string GetOfflineStateMsg() const;
  bool operator==(const FeedInfo&) const = default;
};

struct FrameSetResult {
  std::optional<HttpResponse> Response;  // never encoded
  // Absent when the service says nothing, which is not the same as false.
  OptFlag WasAccepted;
  OptFlag WasStored;
  // A null or missing key leaves the old reason in place in a reused record, so each answer needs
  // a new FrameSetResult.
  std::string RejectReason;  // enumeration RejectReason; "" = the frame was taken
  OptText ErrorMessage;
  OptTime ZDPairingChangeTimestamp;  // "ZDPairing_ChangeTimestamp"
  bool operator==(const FrameSetResult&) const = default;
};

// ---------------------------------------------------------------------------- field tables

#define ZS_F(R, name) JField(#name, &R::name)
// ZS_F takes the key from the member's own name, so renaming such a member changes the JSON; ZS_K
// keeps the two apart, for keys such as "Id" that differ from the C++ name. Both build service
// timestamps, so a plain one has to call JPlainTime itself.
#define ZS_K(R, key, name) JField(key, &R::name)

constexpr auto JsonFields(std::type_identity<DeviceClientStatus>) {
  using R = DeviceClientStatus;
  return std::tuple{ZS_F(R, Status), ZS_F(R, Message), ZS_F(R, Log), JPlainTime("StartedAt", &R::StartedAt)};
}
constexpr auto JsonFields(std::type_identity<ClientInfo>) {
  using R = ClientInfo;
  return std::tuple{ZS_F(R, Package), ZS_F(R, Name),         ZS_F(R, Version), ZS_F(R, Platform),
                    ZS_F(R, Arch),    ZS_F(R, Architecture), ZS_F(R, Other),   ZS_F(R, BuildType)};
}
constexpr auto JsonFields(std::type_identity<HostDeviceInfo>) {
  using R = HostDeviceInfo;
  return std::tuple{ZS_F(R, SV),           ZS_F(R, Type),           ZS_K(R, "Id", ID),
                    ZS_F(R, FirmwareVersion), ZS_F(R, HardwareVersion), ZS_F(R, SystemSku),
                    ZS_F(R, ProductName),  ZS_F(R, Manufacturer),   ZS_F(R, FriendlyName),
                    ZS_F(R, SystemFamily), ZS_F(R, SystemVersion),  ZS_F(R, OperatingSystem),
                    ZS_F(R, SystemArchitecture), ZS_F(R, OutboundIPv4), ZS_F(R, OutboundIPv6),
                    ZS_F(R, MACAddresses), ZS_F(R, Hostname),       ZS_F(R, Properties)};
}
constexpr auto JsonFields(std::type_identity<HostDeviceInfoProperties>) {
  using R = HostDeviceInfoProperties;
  return std::tuple{ZS_F(R, LocalHttpCreds), ZS_F(R, DeviceInitError)};
}
constexpr auto JsonFields(std::type_identity<DeviceDescriptionRequest>) {
  using R = DeviceDescriptionRequest;
  return std::tuple{ZS_F(R, Name), ZS_F(R, Description), ZS_F(R, Tags)};
}
constexpr auto JsonFields(std::type_identity<DeviceDescription>) {
  using R = DeviceDescription;
  return std::tuple{ZS_F(R, Name), ZS_F(R, Description), ZS_F(R, Tags)};
}
constexpr auto JsonFields(std::type_identity<DevicePingRequest>) {
  using R = DevicePingRequest;
  return std::tuple{ZS_F(R, DeviceStatus), ZS_F(R, ClientInfo), ZS_F(R, HostDeviceInfo), ZS_F(R, DeviceDescription),
                    ZS_F(R, IfModifiedSince)};
}
constexpr auto JsonFields(std::type_identity<DeviceProvisionEvidence>) {
  using R = DeviceProvisionEvidence;
  return std::tuple{ZS_K(R, "Id", ID),          ZS_K(R, "IdPrevious", IDPrevious), ZS_K(R, "IdSource", IDSource),
                    ZS_K(R, "IdScope", IDScope), ZS_F(R, ContextToken),            ZS_F(R, PairToken),
                    ZS_F(R, DeviceType)};
}
constexpr auto JsonFields(std::type_identity<DeviceQueryProvisionRequest>) {
  using R = DeviceQueryProvisionRequest;
  return std::tuple{ZS_F(R, DeviceType),   ZS_F(R, TempProvisionToken), ZS_F(R, ProvisionEvidence),
                    ZS_F(R, DeviceStatus), ZS_F(R, ClientInfo),         ZS_F(R, HostDeviceInfo),
                    ZS_F(R, DeviceDescription)};
}
constexpr auto JsonFields(std::type_identity<DisplayControl>) {
  using R = DisplayControl;
  return std::tuple{ZS_F(R, DisplayBrightnessControlMode), ZS_F(R, DisplayBrightnessAdjustment),
                    ZS_F(R, DisplayBrightnessMin),         ZS_F(R, DisplayBrightnessMax),
                    ZS_F(R, DisplayBrightness),            ZS_F(R, HideCursor)};
}
constexpr auto JsonFields(std::type_identity<DeviceConfig>) {
  using R = DeviceConfig;
  return std::tuple{ZS_F(R, ShowTrace),      ZS_F(R, AdminUsername),     ZS_F(R, AdminPassword),
                    ZS_F(R, DisplayControl), ZS_F(R, RebootRequestedAt), ZS_F(R, RestartRequestedAt)};
}
constexpr auto JsonFields(std::type_identity<DeviceFeedAttachment>) {
  using R = DeviceFeedAttachment;
  return std::tuple{ZS_K(R, "FeedId", FeedID), ZS_F(R, FeedSid), ZS_F(R, DeviceChannel)};
}
constexpr auto JsonFields(std::type_identity<DeviceCaptureConfig>) {
  using R = DeviceCaptureConfig;
  return std::tuple{ZS_F(R, ChangeTimestamp), ZS_F(R, FeedAttachments)};
}
constexpr auto JsonFields(std::type_identity<ExternalCallbackConfig>) {
  using R = ExternalCallbackConfig;
  return std::tuple{ZS_F(R, CommandPath), ZS_F(R, CommandArgs), ZS_F(R, MaxExecTime), ZS_F(R, ManualTriggerReqAt)};
}
constexpr auto JsonFields(std::type_identity<PTZConfig>) {
  using R = PTZConfig;
  return std::tuple{ZS_K(R, "mode", Mode),
                    ZS_K(R, "location", Location),
                    ZS_K(R, "restLocation", RestLocation),
                    ZS_K(R, "inactiveInterval", InactiveInterval),
                    ZS_K(R, "overrideInterval", OverrideInterval),
                    ZS_F(R, Cmd_ReqAt),
                    ZS_F(R, Cmd)};
}
constexpr auto JsonFields(std::type_identity<DeviceSourceConfig>) {
  using R = DeviceSourceConfig;
  return std::tuple{ZS_K(R, "SourceId", SourceID),
                    ZS_F(R, SourceType),
                    ZS_F(R, SourceChannel),
                    ZS_F(R, ContentType),
                    ZS_K(R, "CaptureDevice_Id", CaptureDeviceId),
                    ZS_K(R, "CaptureDevice_ImageFormat", CaptureDeviceImageFormat),
                    ZS_K(R, "CaptureDevice_StreamType", CaptureDeviceStreamType),
                    ZS_K(R, "CaptureDevice_FrameRate", CaptureDeviceFrameRate),
                    ZS_K(R, "FileSystem_Path", FileSystemPath),
                    ZS_K(R, "Callback_Type", CallbackType),
                    ZS_K(R, "Callback_Config", CallbackConfig),
                    ZS_K(R, "Network_Uri", NetworkURI),
                    ZS_K(R, "Network_Username", NetworkUsername),
                    ZS_K(R, "Network_Password", NetworkPassword),
                    ZS_K(R, "Network_Options", NetworkOptions),
                    ZS_F(R, FrameResolution),
                    ZS_F(R, FocusValue),
                    ZS_F(R, FocusMode),
                    ZS_F(R, AutoFocus_ReqAt),
                    ZS_K(R, "ImagePreview_RequestedAt", ImagePreviewReqAt),
                    ZS_K(R, "ImagePreview_CapturedAt", ImagePreviewCapturedAt),
                    ZS_K(R, "ImagePreview_Mode", ImagePreviewMode),
                    ZS_K(R, "PTZ_Config", PTZConfig),
                    ZS_K(R, "CustomCommand_RequestedAt", CustomCommandReqAt),
                    ZS_K(R, "CustomCommand_CapturedAt", CustomCommandCapturedAt),
                    ZS_K(R, "CustomCommand_Value", CustomCommandValue),
                    ZS_K(R, "CaptureCommand_Value", CaptureCommandValue)};
}
constexpr auto JsonFields(std::type_identity<DeviceCameraContentConfig>) {
  using R = DeviceCameraContentConfig;
  return std::tuple{ZS_F(R, Persist),         ZS_F(R, PersistDir), ZS_F(R, Persist2Dir), ZS_F(R, PersistOptions),
                    ZS_F(R, Persist2Options), ZS_F(R, Buffer),     ZS_F(R, BufferDir),   ZS_F(R, OfflineCaptureMode)};
}
constexpr auto JsonFields(std::type_identity<DeviceCameraPowerControlConfig>) {
  using R = DeviceCameraPowerControlConfig;
  return std::tuple{ZS_F(R, ControlPower),
                    ZS_F(R, PowerControlMode),
                    ZS_F(R, PowerUpWarmupInterval),
                    ZS_F(R, PowerDownTriggerInterval),
                    ZS_F(R, PowerCycleOnFailureInterval),
                    ZS_F(R, PowerUpCallback),
                    ZS_F(R, PowerDownCallback),
                    ZS_F(R, DeviceRebootOnFailureInterval)};
}
constexpr auto JsonFields(std::type_identity<DeviceCameraConfig>) {
  using R = DeviceCameraConfig;
  return std::tuple{ZS_F(R, State),    ZS_F(R, Channel),           ZS_F(R, SourceConfig),
                    ZS_F(R, ContentConfig), ZS_F(R, PowerControlConfig), ZS_K(R, "ConfigId", ConfigID),
                    ZS_F(R, ConfigTimestamp), ZS_F(R, CaptureConfig)};
}
constexpr auto JsonFields(std::type_identity<DeviceTunnelConfig>) {
  using R = DeviceTunnelConfig;
  return std::tuple{ZS_F(R, EnabledState)};
}
constexpr auto JsonFields(std::type_identity<FeedAttachmentInfo>) {
  using R = FeedAttachmentInfo;
  return std::tuple{ZS_K(R, "FeedId", FeedID), ZS_F(R, FeedName), ZS_F(R, FeedDescription), ZS_F(R, IsPaired)};
}
constexpr auto JsonFields(std::type_identity<DeviceQueryResult>) {
  using R = DeviceQueryResult;
  return std::tuple{ZS_F(R, Feeds)};
}
constexpr auto JsonFields(std::type_identity<ZindorStationConfig>) {
  using R = ZindorStationConfig;
  return std::tuple{ZS_F(R, Device),      ZS_F(R, Capture),           ZS_F(R, Cameras),        ZS_F(R, Tunnel),
                    ZS_F(R, QueryResult), ZS_K(R, "ConfigId", ConfigID), ZS_F(R, ConfigTimestamp)};
}
constexpr auto JsonFields(std::type_identity<DeviceProperties>) {
  using R = DeviceProperties;
  return std::tuple{ZS_K(R, "Id", ID),          ZS_F(R, Tid),         ZS_F(R, DeviceType),
                    ZS_F(R, DeviceState),       ZS_F(R, ActivityState), ZS_F(R, Description),
                    ZS_K(R, "ViewUrl", ViewURL), ZS_K(R, "ManageUrl", ManageURL), ZS_F(R, ZDToken),
                    ZS_F(R, Hostname)};
}
constexpr auto JsonFields(std::type_identity<Device>) {
  using R = Device;
  return std::tuple{ZS_F(R, Prop), ZS_F(R, Config), ZS_F(R, Name), ZS_F(R, Description)};
}
constexpr auto JsonFields(std::type_identity<PlayModeConfig>) {
  using R = PlayModeConfig;
  return std::tuple{ZS_F(R, PlayMode),         ZS_F(R, FrameFitMode), ZS_F(R, PlaySelectionMode),
                    ZS_F(R, ContentInfoShowMode), ZS_F(R, ContentInfoSizeMode), ZS_F(R, Interval),
                    ZS_F(R, FeedIds),          ZS_F(R, ResourceIds),  ZS_F(R, KnownResourceIds)};
}
constexpr auto JsonFields(std::type_identity<PlayItem>) {
  using R = PlayItem;
  return std::tuple{ZS_F(R, State),       ZS_F(R, CreatedAt),      ZS_F(R, Duration),
                    ZS_F(R, Iterations),  ZS_F(R, AdvanceMode),    ZS_F(R, ResumeBehavior),
                    ZS_F(R, ItemType),    ZS_F(R, PlayModeConfiguration)};
}
constexpr auto JsonFields(std::type_identity<PlaySequence>) {
  using R = PlaySequence;
  return std::tuple{ZS_F(R, CreatedAt),   ZS_F(R, UpdatedAt), ZS_F(R, Duration), ZS_F(R, Iterations),
                    ZS_F(R, AdvanceMode), ZS_F(R, Items),     ZS_F(R, Scenario)};
}
constexpr auto JsonFields(std::type_identity<PlayerPlaylist>) {
  using R = PlayerPlaylist;
  return std::tuple{ZS_F(R, CreatedAt), ZS_F(R, Sequences)};
}
constexpr auto JsonFields(std::type_identity<PlayerConfig>) {
  using R = PlayerConfig;
  return std::tuple{ZS_F(R, ContentMode), ZS_F(R, Playlist)};
}
constexpr auto JsonFields(std::type_identity<ZindorWindowConfig>) {
  using R = ZindorWindowConfig;
  return std::tuple{ZS_F(R, DeviceConfiguration),
                    ZS_F(R, Device),
                    ZS_F(R, PlayerConfiguration),
                    ZS_F(R, Player),
                    ZS_K(R, "NoContent_PlayMode", NoContentPlayMode),
                    ZS_K(R, "ConfigId", ConfigID),
                    ZS_F(R, ConfigTimestamp)};
}
constexpr auto JsonFields(std::type_identity<DevicePingResponse>) {
  using R = DevicePingResponse;
  return std::tuple{JUnencoded(&R::Response), ZS_F(R, ChangeTimestamp), ZS_F(R, Device), ZS_F(R, State),
                    ZS_F(R, Configuration)};
}
constexpr auto JsonFields(std::type_identity<DeviceQueryProvisionResponse>) {
  using R = DeviceQueryProvisionResponse;
  return std::tuple{JUnencoded(&R::Response),    ZS_F(R, ProvisionState), ZS_F(R, PairKey),
                    ZS_K(R, "PairUrl", PairURL), ZS_F(R, PairQRCode),     ZS_F(R, TempProvisionToken),
                    ZS_F(R, AccessToken),        ZS_F(R, Device)};
}
// Its own encoding: keys in byte order ("Last_At", "Last_AtSource_At", "Name").
constexpr auto JsonFields(std::type_identity<PayloadStats>) {
  using R = PayloadStats;
  return std::tuple{ZS_K(R, "Last_At", LastAt), ZS_K(R, "Last_AtSource_At", LastAtSourceAt), ZS_F(R, Name)};
}
constexpr auto JsonFields(std::type_identity<ImageCaptureRequest>) {
  using R = ImageCaptureRequest;
  return std::tuple{ZS_F(R, ResponseTiming)};
}
constexpr auto JsonFields(std::type_identity<ImageCaptureRequestIntervalOffline>) {
  using R = ImageCaptureRequestIntervalOffline;
  return std::tuple{JPlainTime("StartAt", &R::StartAt), JPlainTime("EndAt", &R::EndAt), ZS_F(R, Instance)};
}
constexpr auto JsonFields(std::type_identity<ImageCaptureRequestInstanceOffline>) {
  using R = ImageCaptureRequestInstanceOffline;
  return std::tuple{ZS_K(R, "Accept_Interval", AcceptInterval), ZS_K(R, "Accept_Interval_Offset", AcceptIntervalOffset),
                    ZS_K(R, "Store_Interval", StoreInterval)};
}
constexpr auto JsonFields(std::type_identity<ImageCaptureRequestInstancesOffline>) {
  using R = ImageCaptureRequestInstancesOffline;
  return std::tuple{ZS_F(R, Intervals), ZS_F(R, Instances), ZS_F(R, GeneratedAt), ZS_K(R, "Etag", ETag),
                    ZS_F(R, State)};
}
constexpr auto JsonFields(std::type_identity<ImageCaptureRequestInstance>) {
  using R = ImageCaptureRequestInstance;
  return std::tuple{ZS_K(R, "Accept_Interval", AcceptInterval),
                    ZS_K(R, "Accept_Interval_Offset", AcceptIntervalOffset),
                    ZS_K(R, "Store_Interval", StoreInterval),
                    ZS_K(R, "Store_Quality", StoreQuality),
                    ZS_F(R, Tags),
                    ZS_F(R, NonLiveBatchFrameCount),
                    ZS_F(R, NonLiveBatchSize),
                    ZS_F(R, BandwidthSavingsLevel),
                    ZS_F(R, ImageRequest),
                    ZS_K(R, "Accept_Interval_DefaultConditioned", AcceptIntervalDefaultConditioned),
                    ZS_K(R, "Accept_Interval_OrZero", AcceptIntervalOrZero),
                    ZS_F(R, IsActive),
                    ZS_F(R, State),
                    ZS_F(R, Options),
                    ZS_F(R, QueryTime),
                    ZS_F(R, ScheduleQueryTime),
                    ZS_F(R, TimeUntilScheduledChange),
                    ZS_K(R, "NextActive_Schedule", NextActiveSchedule),
                    ZS_K(R, "NextActive_TimeUntil", NextActiveTimeUntil),
                    ZS_F(R, TimeUntilExpired),
                    ZS_F(R, IsExpired),
                    ZS_F(R, IsNeverActive),
                    ZS_F(R, ActiveSchedules),
                    ZS_K(R, "RequestId", RequestID),
                    ZS_F(R, OfflineInstances)};
}
constexpr auto JsonFields(std::type_identity<Requests>) {
  using R = Requests;
  return std::tuple{ZS_F(R, ConfigurationTimestamp), ZS_K(R, "Changed_At", ChangedAt),
                    ZS_K(R, "RequestInstances_Image", RequestInstancesImage)};
}
constexpr auto JsonFields(std::type_identity<Feed>) {
  using R = Feed;
  return std::tuple{ZS_F(R, State), ZS_F(R, FeedState), ZS_K(R, "Id", ID), ZS_F(R, Requests)};
}
constexpr auto JsonFields(std::type_identity<FeedInfo>) {
  using R = FeedInfo;
  return std::tuple{JUnencoded(&R::Response), ZS_F(R, Feed)};
}
constexpr auto JsonFields(std::type_identity<FrameSetResult>) {
  using R = FrameSetResult;
  return std::tuple{JUnencoded(&R::Response), ZS_F(R, WasAccepted),
                    ZS_F(R, WasStored),       ZS_F(R, RejectReason),
                    ZS_F(R, ErrorMessage),    ZS_K(R, "ZDPairing_ChangeTimestamp", ZDPairingChangeTimestamp)};
}

#undef ZS_F
#undef ZS_K

}  // namespace zindorapisv2
