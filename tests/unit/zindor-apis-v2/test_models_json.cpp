/*
 * Feeds JSON texts through the decoders, encodes model records back to text, and compares the
 * outcome with exact values or whole strings. Most tests are tables: a loop builds or decodes each
 * row by itself and passes the row's name or text to the failure message, so a row can be added
 * without touching the others. The long ping answer is shared by the decoding test and the
 * round-trip test, so editing it affects both. Comparing an optional field with a plain value also
 * proves presence, because an absent optional never equals a value. The later tests cover small
 * helpers on the records and the decoder's nesting limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tutil/timefmt.hpp"
#include "zindor-apis-v2/models/models.hpp"

using namespace zindorapisv2;
using tutil::FromCivilUTC;

namespace {

// Takes UTC parts, so an expected value must already have the text's zone offset applied. The last
// argument is nanoseconds within the second: 250000000 is a quarter of a second.
tutil::Time T(int y, int mo, int d, int h, int mi, int s, int64_t ns = 0) { return FromCivilUTC(y, mo, d, h, mi, s, ns); }

// A ping answer as the service sends it: every level of the station configuration, keys the
// tables do not list, enumeration values the system does not know, a BOM-free body.
constexpr const char* kPingAnswer = R"({
  "ChangeTimestamp": "2024-05-01T10:00:00Z",
  "State": "SomethingNew",
  "UnknownTopLevel": {"deep": [1, 2, 3]},
  "Device": {
    "Prop": {"Id": "dev-1", "ZDToken": "tok-1", "DeviceType": "Kiosk9", "DeviceState": "Weird",
             "ViewUrl": "https://view", "ManageUrl": "https://manage", "Extra": true,
             "Description": {"Name": "n", "Tags": ""}},
    "Config": {
      "Device": {"ShowTrace": true, "AdminPassword": "pw", "RebootRequestedAt": "2024-05-01T09:00:00",
                 "DisplayControl": {"DisplayBrightness": 0.75, "DisplayBrightnessControlMode": "Auto"}},
      "Cameras": [{
        "State": "Enabled", "Channel": "cam<1>", "ConfigId": "cfg-1",
        "ConfigTimestamp": "2024-05-01T08:00:00.25+02:00",
        "SourceConfig": {"SourceType": "DSLR", "CaptureDevice_Id": "usb:001", "Network_Password": "secret",
                         "ImagePreview_RequestedAt": "2024-05-01t10:00:00z",
                         "PTZ_Config": {"mode": "Auto", "restLocation": "home", "Cmd_ReqAt": "2024-05-01T10:00:00Z"},
                         "Callback_Config": {"CommandPath": "/bin/true", "MaxExecTime": "10"}},
        "ContentConfig": {"Persist": false, "PersistDir": "", "OfflineCaptureMode": "AlwaysOn5Min"},
        "PowerControlConfig": {"ControlPower": true, "PowerUpCallback": {"CommandArgs": "-x"}},
        "CaptureConfig": {"FeedAttachments": [{"FeedId": "feed-1", "NotListed": 5}]}
      }],
      "Tunnel": {"EnabledState": "Enabled"},
      "QueryResult": {"Feeds": []},
      "ConfigId": "station-cfg"
    }
  },
  "Configuration": {"NoContent_PlayMode": "Blank", "Player": {"Playlist": {"Sequences": [
      {"Iterations": 3, "Items": [{"PlayModeConfiguration": {"FeedIds": ["a", "b"], "PlayMode": "X"}}]}]}}}
})";

}  // namespace

TEST(ModelsJson, PingAnswerWithUnknownKeysAndValuesDecodesInFull) {
  auto r = DecodeJSON<DevicePingResponse>(kPingAnswer);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  const DevicePingResponse& p = *r;
  EXPECT_FALSE(p.Response.has_value());
  EXPECT_EQ(p.State, "SomethingNew");
  EXPECT_EQ(p.ChangeTimestamp, T(2024, 5, 1, 10, 0, 0));
  // The lines below dereference these members without further checks, so the test has to stop here
  // if one is absent.
  ASSERT_TRUE(p.Device && p.Device->Prop && p.Device->Config);
  EXPECT_EQ(p.Device->Prop->ID, "dev-1");
  EXPECT_EQ(p.Device->Prop->ZDToken, "tok-1");
  EXPECT_EQ(p.Device->Prop->DeviceType, "Kiosk9");
  EXPECT_EQ(p.Device->Prop->ViewURL, "https://view");
  // The text holds an empty Tags value, which must arrive as present and empty, not as absent.
  EXPECT_EQ(p.Device->Prop->Description->Tags, "");
  const ZindorStationConfig& cfg = *p.Device->Config;
  EXPECT_EQ(cfg.ConfigID, "station-cfg");
  // The text has no zone here, and such a timestamp is read as UTC.
  EXPECT_EQ(cfg.Device->RebootRequestedAt, T(2024, 5, 1, 9, 0, 0));
  // 0.75 has an exact binary form, so comparing for equality needs no tolerance.
  EXPECT_EQ(cfg.Device->DisplayControl->DisplayBrightness, 0.75);
  EXPECT_EQ(cfg.Tunnel->EnabledState, "Enabled");
  // An empty JSON list has to give a present list with no elements; the two checks tell that apart
  // from a missing key.
  ASSERT_TRUE(cfg.QueryResult->Feeds.has_value());
  EXPECT_TRUE(cfg.QueryResult->Feeds->empty());
  ASSERT_EQ(cfg.Cameras->size(), 1u);
  const DeviceCameraConfig& cam = cfg.Cameras->front();
  EXPECT_EQ(cam.Channel, "cam<1>");
  EXPECT_EQ(cam.ConfigID, "cfg-1");
  // 08:00:00.25 at +02:00 is two hours earlier in UTC, so 06:00:00 plus 250000000 ns.
  EXPECT_EQ(cam.ConfigTimestamp, T(2024, 5, 1, 6, 0, 0, 250000000));
  // From here several keys differ from their field names, such as CaptureDevice_Id and
  // CaptureDeviceId, so these lines check the key tables as well as the values.
  EXPECT_EQ(cam.SourceConfig->CaptureDeviceId, "usb:001");
  EXPECT_EQ(cam.SourceConfig->NetworkPassword, "secret");
  // The text uses a lowercase t and z, which must read the same as the uppercase letters.
  EXPECT_EQ(cam.SourceConfig->ImagePreviewReqAt, T(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(cam.SourceConfig->PTZConfig->Mode, "Auto");
  EXPECT_EQ(cam.SourceConfig->PTZConfig->RestLocation, "home");
  EXPECT_EQ(cam.SourceConfig->CallbackConfig->MaxExecTime, "10");
  // Persist is false in the text, and this must stay distinct from absent; Buffer, two lines
  // below, is the absent counterpart because the text has no such key.
  EXPECT_EQ(cam.ContentConfig->Persist, false);
  EXPECT_EQ(cam.ContentConfig->PersistDir, "");
  EXPECT_FALSE(cam.ContentConfig->Buffer.has_value());
  EXPECT_EQ(cam.ContentConfig->OfflineCaptureMode, "AlwaysOn5Min");
  EXPECT_EQ(cam.PowerControlConfig->PowerUpCallback->CommandArgs, "-x");
  EXPECT_EQ(cam.CaptureConfig->FeedAttachments->front().FeedID, "feed-1");
  EXPECT_EQ(p.Configuration->NoContentPlayMode, "Blank");
  const auto& seq = p.Configuration->Player->Playlist->Sequences->front();
  EXPECT_EQ(seq.Iterations, 3);
  EXPECT_EQ(seq.Items->front().PlayModeConfiguration->FeedIds, (std::vector<std::string>{"a", "b"}));
}

TEST(ModelsJson, StoredPingAnswerReadsBackEqualWithoutResponse) {
  auto received = DecodeJSON<DevicePingResponse>(kPingAnswer);
  ASSERT_TRUE(received.has_value());
  // Gives the encoder a Response to leave out. Without it the two searches below would pass
  // trivially.
  received->Response = HttpResponse{200, {{"Content-Type", "application/json"}}};
  std::string stored = EncodeJSON(*received);
  EXPECT_EQ(stored.find("StatusCode"), std::string::npos);
  EXPECT_EQ(stored.find("Content-Type"), std::string::npos);
  auto back = DecodeJSON<DevicePingResponse>(stored);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_FALSE(back->Response.has_value());
  // The received record still carries the Response set above while the one read back has none, so
  // the copy drops it before the two are compared.
  DevicePingResponse expected = *received;
  expected.Response.reset();
  EXPECT_EQ(*back, expected);
  // Encoding the decoded record again must give the same bytes, so storing and loading repeatedly
  // does not alter the text.
  EXPECT_EQ(EncodeJSON(*back), stored);
}

TEST(ModelsJson, ServiceAndPlainTimestampTexts) {
  struct Case {
    const char* text;
    // Chooses the record the text is read through: StartAt of the offline interval when true,
    // LastAtSourceAt of the payload statistics when false. Only the plain form insists on a zone,
    // which is why "2024-05-01T10:00:00" appears twice with different outcomes.
    bool plain;
    std::optional<tutil::Time> want;  // nullopt: decode error
  };
  // Offsets are subtracted to reach UTC: 23:30 at -01:30 becomes 01:00 on the next day. Fraction
  // digits after the ninth are cut off, so .1234567891234 gives 123456789 ns. February 29 reads in
  // 2024 but fails in 2023, which is no leap year. The first day of year 1 equals a default Time.
  const Case cases[] = {
      {"2024-05-01T10:00:00", false, T(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00.5+02:00", false, T(2024, 5, 1, 8, 0, 0, 500000000)},
      {"2024-05-01t10:00:00z", false, T(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00.123456789Z", false, T(2024, 5, 1, 10, 0, 0, 123456789)},
      {"2024-05-01T10:00:00.1234567891234Z", false, T(2024, 5, 1, 10, 0, 0, 123456789)},
      {"2024-05-01T23:30:00-01:30", false, T(2024, 5, 2, 1, 0, 0)},
      {"2024-02-29T00:00:00", false, T(2024, 2, 29, 0, 0, 0)},
      {"0001-01-01T00:00:00Z", false, tutil::Time{}},
      {"2023-02-29T00:00:00", false, std::nullopt},
      {"2024-05-01 10:00:00", false, std::nullopt},
      {"2024-05-01T10:00", false, std::nullopt},
      {"2024-05-01T10:00:00+0200", false, std::nullopt},
      {"2024-05-01T25:00:00Z", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"", false, std::nullopt},
      {"2024-05-01T10:00:00Z", true, T(2024, 5, 1, 10, 0, 0)},
      {"2024-05-01T10:00:00.5+02:00", true, T(2024, 5, 1, 8, 0, 0, 500000000)},
      {"2024-05-01T10:00:00", true, std::nullopt},
      {"2024-05-01T10:00:00.5", true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Through a record, as the service sends it.
    std::string json;
    // The start value is only there to construct the result; both branches below overwrite it.
    tutil::Result<tutil::Time> got = tutil::Time{};
    if (c.plain) {
      json = std::string(R"({"StartAt":")") + c.text + "\"}";
      auto r = DecodeJSON<ImageCaptureRequestIntervalOffline>(json);
      // If decoding succeeds but the field stays absent, the far-off fallback time takes its
      // place. It matches no expected value, so the row fails. A default Time would not do as the
      // fallback, since one row of the table expects exactly that.
      got = r ? tutil::Result<tutil::Time>(r->StartAt.value_or(tutil::Time(tutil::kMaxDuration)))
              : tutil::Result<tutil::Time>(std::unexpected(r.error()));
    } else {
      // The first key resembles a listed one and holds a number, so each of these rows also checks
      // that an unlisted key is skipped without disturbing the timestamp after it.
      json = std::string(R"({"LastAt_ignored":1,"Last_AtSource_At":")") + c.text + "\"}";
      auto r = DecodeJSON<PayloadStats>(json);
      got = r ? tutil::Result<tutil::Time>(r->LastAtSourceAt.value_or(tutil::Time(tutil::kMaxDuration)))
              : tutil::Result<tutil::Time>(std::unexpected(r.error()));
    }
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
      EXPECT_EQ(*got, *c.want) << c.text << " read as " << tutil::FormatRFC3339Nano(*got);
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " should not read";
    }
  }
}

// Whole output strings are compared, so key order, the absence of spaces and the escape forms are
// all fixed by these rows.
TEST(ModelsJson, EncodingRules) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* want;
  };
  // The brace-initialized records depend on the declaration order of their fields: in the first
  // row the empty text is the second field, which is written as DeviceInitError. Reordering the
  // fields would change what these rows test.
  const Case cases[] = {
      {"present empty text is written, absent left out",
       [] { return EncodeJSON(HostDeviceInfoProperties{std::nullopt, ""}); }, R"({"DeviceInitError":""})"},
      {"record with nothing present", [] { return EncodeJSON(HostDeviceInfoProperties{}); }, "{}"},
      {"PayloadStats with only Name", [] { return EncodeJSON(PayloadStats{"n", {}, {}}); }, R"({"Name":"n"})"},
      {"PayloadStats with none", [] { return EncodeJSON(PayloadStats{}); }, "{}"},
      {"PayloadStats keys in byte order",
       [] {
         // The name is given first but written last, because the output is sorted by key: Last_At
         // is a prefix of Last_AtSource_At and so precedes it, and N follows L. The 500000000 ns
         // are written as .5 without trailing zeros.
         return EncodeJSON(PayloadStats{"n", T(2024, 5, 1, 10, 0, 0), T(2024, 5, 1, 9, 59, 59, 500000000)});
       },
       R"({"Last_At":"2024-05-01T10:00:00Z","Last_AtSource_At":"2024-05-01T09:59:59.5Z","Name":"n"})"},
      {"html characters escaped",
       [] {
         DeviceDescription d;
         d.Name = "<a href=\"x\">&amp;</a>";
         return EncodeJSON(d);
       },
       R"({"Name":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {"control characters, line separators, non-ASCII text",
       [] {
         DeviceDescription d;
         d.Name = std::string("a\nb\tc\x01\\ \xE2\x80\xA8 \xC3\xA9");
         return EncodeJSON(d);
       },
       "{\"Name\":\"a\\nb\\tc\\u0001\\\\ \\u2028 \xC3\xA9\"}"},
      {"invalid UTF-8 replaced",
       [] {
         DeviceDescription d;
         // Byte 0xFF cannot occur in valid UTF-8. It is replaced by U+FFFD, written as an escape,
         // and the characters around it survive.
         d.Name = std::string("x\xFFy");
         return EncodeJSON(d);
       },
       R"({"Name":"x\ufffdy"})"},
      {"empty list written, absent list left out",
       [] {
         // The two encodings are joined, so the expected text is the list-bearing object directly
         // followed by the empty one.
         DeviceCaptureConfig a, b;
         a.FeedAttachments.emplace();
         return EncodeJSON(a) + EncodeJSON(b);
       },
       R"({"FeedAttachments":[]}{})"},
      {"empty enumeration not written, set one is",
       [] {
         // RejectReason is untouched in the first encoding and gives no key, while ErrorMessage is
         // set to empty text and does. Once set, RejectReason is written before ErrorMessage
         // although it was assigned later.
         FrameSetResult r;
         r.WasAccepted = true;
         r.ErrorMessage = "";
         std::string a = EncodeJSON(r);
         r.RejectReason = "TooOld";
         return a + EncodeJSON(r);
       },
       R"({"WasAccepted":true,"ErrorMessage":""}{"WasAccepted":true,"RejectReason":"TooOld","ErrorMessage":""})"},
      {"keys differ from field names, table order",
       [] {
         // The fields are assigned in a different order from the one expected in the output, so
         // the row shows that the order of assignment has no influence.
         DeviceSourceConfig s;
         s.CaptureCommandValue = "c";
         s.CaptureDeviceId = "id";
         s.SourceID = "s";
         s.ImagePreviewReqAt = T(2024, 1, 2, 3, 4, 5);
         // The nested record must exist before its own field can be set. An empty one is put in
         // place first.
         s.PTZConfig = PTZConfig{};
         s.PTZConfig->InactiveInterval = "PT1M";
         return EncodeJSON(s);
       },
       R"({"SourceId":"s","CaptureDevice_Id":"id","ImagePreview_RequestedAt":"2024-01-02T03:04:05Z",)"
       R"("PTZ_Config":{"inactiveInterval":"PT1M"},"CaptureCommand_Value":"c"})"},
      {"numbers in shortest exact form",
       [] {
         // 0.1 must not grow extra digits and 5 gets no decimal point. Together with the next row
         // this pins where exponents begin: 1e20 is written out in full but 1e21 is not, and
         // 0.000001 stays plain while 1e-7 does not.
         DisplayControl d;
         d.DisplayBrightnessAdjustment = 0.1;
         d.DisplayBrightnessMin = 5;
         d.DisplayBrightnessMax = 1e21;
         d.DisplayBrightness = -1e-7;
         return EncodeJSON(d);
       },
       R"({"DisplayBrightnessAdjustment":0.1,"DisplayBrightnessMin":5,"DisplayBrightnessMax":1e+21,"DisplayBrightness":-1e-7})"},
      {"more number forms",
       [] {
         DisplayControl d;
         d.DisplayBrightnessAdjustment = 123456789.125;
         d.DisplayBrightnessMin = 0.000001;
         d.DisplayBrightnessMax = 1e20;
         // One third has no finite decimal form. The sixteen digits expected are the shortest text
         // that reads back as the same double.
         d.DisplayBrightness = 1.0 / 3.0;
         return EncodeJSON(d);
       },
       R"({"DisplayBrightnessAdjustment":123456789.125,"DisplayBrightnessMin":0.000001,)"
       R"("DisplayBrightnessMax":100000000000000000000,"DisplayBrightness":0.3333333333333333})"},
      {"integers and plain timestamps",
       [] {
         ImageCaptureRequestIntervalOffline i;
         // The smallest 32-bit integer is spelled as a subtraction because 2147483648 itself does
         // not fit an int.
         i.Instance = -2147483647 - 1;
         i.StartAt = T(2024, 5, 1, 10, 0, 0, 123000000);
         return EncodeJSON(i);
       },
       R"({"StartAt":"2024-05-01T10:00:00.123Z","Instance":-2147483648})"},
      {"Response never encoded",
       [] {
         FeedInfo f;
         f.Response = HttpResponse{200, {{"X", "y"}}};
         return EncodeJSON(f);
       },
       "{}"},
  };
  // EXPECT lets the remaining rows run after one has failed.
  for (const Case& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(ModelsJson, DecodingRules) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // Runs only after a successful decode, so rows that expect an error pass nullptr.
    std::function<void(const ImageCaptureRequestInstance&)> check;
  };
  // The null row and the empty-list row belong together: null leaves ActiveSchedules absent, []
  // makes it present with no elements. The integer rows step over the limit by one: 2147483647
  // reads and 2147483648 is an error, not a wrapped value.
  const Case cases[] = {
      {"key differing in letter case accepted", R"({"accept_interval":"PT1M","ISACTIVE":true})", true,
       [](const auto& r) {
         EXPECT_EQ(r.AcceptInterval, "PT1M");
         EXPECT_EQ(r.IsActive, true);
       }},
      {"exact key wins over a case variant", R"({"tags":"lower","Tags":"exact"})", true,
       [](const auto& r) { EXPECT_EQ(r.Tags, "exact"); }},
      {"null leaves the field absent", R"({"Tags":null,"ActiveSchedules":null})", true,
       [](const auto& r) {
         EXPECT_FALSE(r.Tags.has_value());
         EXPECT_FALSE(r.ActiveSchedules.has_value());
       }},
      {"empty list stays present", R"({"ActiveSchedules":[]})", true,
       [](const auto& r) {
         // This ASSERT leaves only the lambda, so the loop over the rows still continues.
         ASSERT_TRUE(r.ActiveSchedules.has_value());
         EXPECT_TRUE(r.ActiveSchedules->empty());
       }},
      {"unknown enumeration values kept", R"({"State":"Brand-New","Options":"Other"})", true,
       [](const auto& r) {
         EXPECT_EQ(r.State, "Brand-New");
         EXPECT_EQ(r.Options, "Other");
       }},
      {"signed 32-bit limits", R"({"Store_Quality":2147483647,"NonLiveBatchSize":-2147483648})", true,
       [](const auto& r) {
         EXPECT_EQ(r.StoreQuality, 2147483647);
         EXPECT_EQ(r.NonLiveBatchSize, -2147483647 - 1);
       }},
      {"integer above 32-bit range", R"({"Store_Quality":2147483648})", false, nullptr},
      {"fraction in an integer", R"({"Store_Quality":1.5})", false, nullptr},
      {"text for a flag", R"({"IsActive":"true"})", false, nullptr},
      {"number for a text", R"({"Tags":5})", false, nullptr},
      {"object for a list", R"({"ActiveSchedules":{}})", false, nullptr},
      {"bad timestamp", R"({"QueryTime":"soon"})", false, nullptr},
      {"malformed JSON", R"({"Tags":)", false, nullptr},
      {"not an object", R"([1,2])", false, nullptr},
  };
  for (const Case& c : cases) {
    auto r = DecodeJSON<ImageCaptureRequestInstance>(c.json);
    // The error may be asked for only when there is no value, hence the condition inside the
    // message.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().What());
    if (r && c.check) c.check(*r);
  }
}

TEST(ModelsJson, DecodeIntoKeepsWhatDecodedAndNamesTheKey) {
  FrameSetResult r;
  // The bad value stands between two good ones, so the checks below show that the field after it
  // is still filled although the call as a whole reports an error.
  auto st = DecodeJSONInto(R"({"WasAccepted":true,"WasStored":"yes","RejectReason":"Dup"})", r);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("WasStored"), std::string::npos) << st.error().What();
  EXPECT_EQ(r.WasAccepted, true);
  EXPECT_EQ(r.RejectReason, "Dup");
  // The field whose value had the wrong type stays absent; no default is put in its place.
  EXPECT_FALSE(r.WasStored.has_value());
}

// Decoder errors end up in log lines: they name the field or the position, never the text.
TEST(ModelsJson, DecodeErrorsNameTheFieldOrPositionNotTheText) {
  struct Case {
    const char* json;
    const char* names;
  };
  const Case cases[] = {
      {R"({"QueryTime":"secret-ts-1"})", R"(JSON key "QueryTime": text is not a timestamp)"},
      {R"({"Tags":"secret-ts-2)", "parse error at line 1, column 21"},
      {"{\"Tags\":[\"a\"],\n \"Options\": secret-ts-3}", "parse error at line 2, column 13"},
  };
  for (const Case& c : cases) {
    auto r = DecodeJSON<ImageCaptureRequestInstance>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    const std::string what = r.error().What();
    EXPECT_NE(what.find(c.names), std::string::npos) << what;
    // Every input carries this marker inside its value, so one search is enough to show that no
    // value leaked into the message.
    EXPECT_EQ(what.find("secret-ts"), std::string::npos) << what;
  }
}

TEST(ModelsJson, OfflineStateMessage) {
  // Builds a feed with exactly one image request. The offline part is created only when a fill
  // function is given, so passing nullptr yields a request without offline instances.
  auto feedWith = [](std::function<void(ImageCaptureRequestInstancesOffline&)> fill) {
    FeedInfo f;
    f.Feed.emplace().Requests.emplace().RequestInstancesImage.emplace().emplace_back();
    if (fill) fill(f.Feed->Requests->RequestInstancesImage->front().OfflineInstances.emplace());
    return f;
  };
  struct Case {
    const char* name;
    FeedInfo info;
    const char* want;
  };
  // These two records stop at successive levels, one without requests and one with an empty
  // request list. Both must give the same message as a feed that is missing entirely.
  FeedInfo noRequests;
  noRequests.Feed.emplace();
  FeedInfo emptyList;
  emptyList.Feed.emplace().Requests.emplace().RequestInstancesImage.emplace();
  // A missing state adds nothing but the comma before the tag stays. A missing tag prints null,
  // while an empty one prints nothing after its label. The counts appear only for lists that are
  // present, so an empty interval list still gives "IntC: 0".
  const Case cases[] = {
      {"no feed", FeedInfo{}, "No req."},
      {"no requests", noRequests, "No req."},
      {"empty image request list", emptyList, "No req."},
      {"no offline instances", feedWith(nullptr), "No inst."},
      {"state, tag, instances", feedWith([](auto& o) {
         o.State = "Enabled";
         o.ETag = "abc";
         // Creates three default elements; only their number shows in the message.
         o.Instances.emplace(3);
       }),
       "State: Enabled, ETag: abc, InsC: 3"},
      {"neither state nor tag", feedWith([](auto&) {}), ", ETag: null"},
      {"intervals present but empty", feedWith([](auto& o) {
         o.ETag = "";
         o.Intervals.emplace();
       }),
       ", ETag: , IntC: 0"},
      {"all parts", feedWith([](auto& o) {
         o.State = "Unchanged";
         o.ETag = "t1";
         o.Instances.emplace(1);
         o.Intervals.emplace(2);
       }),
       "State: Unchanged, ETag: t1, InsC: 1, IntC: 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.GetOfflineStateMsg(), c.want) << c.name;
}

// Emptiness is about presence, not content: a field holding empty text already makes the record
// non-empty, whichever of the two it is.
TEST(ModelsJson, HostDeviceInfoPropertiesIsEmpty) {
  EXPECT_TRUE(HostDeviceInfoProperties{}.IsEmpty());
  EXPECT_FALSE((HostDeviceInfoProperties{std::nullopt, ""}).IsEmpty());
  EXPECT_FALSE((HostDeviceInfoProperties{"", std::nullopt}).IsEmpty());
}

TEST(ModelsJson, HttpResponseHeaderLookupIgnoresCase) {
  // Both names match when case is ignored, so the lookup has to settle on one; the header listed
  // first wins, giving "5".
  HttpResponse r{503, {{"retry-after", "5"}, {"Retry-After", "7"}}};
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_FALSE(r.Header("Location").has_value());
}

TEST(ModelsJson, NestingBeyondTheDepthLimitIsAnOrdinaryDecodeError) {
  // levels counts the record's own object: {"X":[[...]]} with levels - 1 brackets.
  auto nested = [](size_t levels) {
    // The record's own object is the first level, so nested(64) adds 63 brackets and just fits.
    // The key is unlisted, which means the limit also holds for values the decoder skips.
    return R"({"Unlisted":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"at the limit", nested(64), true},
      {"one level more", nested(65), false},
      {"200 kB of brackets", std::string(100000, '[') + std::string(100000, ']'), false},
      {"brackets inside a text do not count", R"({"Tags":")" + std::string(1000, '[') + R"("})", true},
      {"an escaped quote does not end the text", R"({"Tags":"\")" + std::string(1000, '{') + R"("})", true},
  };
  for (const Case& c : cases) {
    auto r = DecodeJSON<ImageCaptureRequestInstance>(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().What());
    // Looks for the depth message so that some other decode error cannot pass for the expected
    // one. An unexpected success is already reported above and has no error to read.
    if (!c.ok && !r) {
      EXPECT_NE(r.error().What().find("nesting deeper than 64 levels"), std::string::npos) << c.name;
    }
  }
}
