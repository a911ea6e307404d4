/*
 * Turns failed EPC policy texts into readable sentences. getReadableStringWithPolicy picks a kind
 * by the first keyword in a fixed table that the policy contains. It then returns either that
 * kind's fixed short sentence or the text of the kind's detailed describer, reached through a
 * member pointer. Each describer splits the policy with Fields, appends items through appendField
 * and appendComparison, and wraps them with sentence, whose head depends on whether type is 0.
 * epcFailedDescriptions runs this over the allow list and then the deny list,
 * generateEpcFailedDetailMessage joins the results, and no state is kept between calls.
 */
#include "epc/EpcHelper.h"

#include "transport/Helper.h"

namespace gantrel {

namespace {

// The comma-separated fields of a policy; empty pieces count, and a field past the last
// one reads as empty.
class Fields {
  public:
    // Each comma ends a field and whatever follows the last comma is one more field. So "a,,b"
    // gives three fields with an empty middle one, a trailing comma gives an empty last field, and
    // an empty policy gives one empty field. The views point into the policy, which must outlive
    // this object.
    explicit Fields(std::string_view policy) {
        size_t start = 0;
        while (true) {
            const size_t comma = policy.find(',', start);
            if (comma == std::string_view::npos) {
                fields_.push_back(policy.substr(start));
                break;
            }
            fields_.push_back(policy.substr(start, comma - start));
            start = comma + 1;
        }
    }
    // An index past the end reads as empty instead of failing, so describers may ask for any field
    // number without checking the count.
    std::string_view operator[](size_t index) const {
        return index < fields_.size() ? fields_[index] : std::string_view();
    }
    // A field that is there but empty counts as absent, so ",," never adds an item.
    bool has(size_t index) const { return !(*this)[index].empty(); }

  private:
    std::vector<std::string_view> fields_;
};

// "<head>{<items>}"; each item after the first brings its own ", ".
std::string sentence(int32_t type, std::string_view allowHead, std::string_view denyHead,
                     const std::string& items) {
    // Any type other than 0 selects the deny head, 1 and -1 alike.
    std::string text(type == 0 ? allowHead : denyHead);
    text += "{";
    text += items;
    text += "}";
    return text;
}

// An item of one field: "<lead><field>" when the field is present.
void appendField(std::string& items, const Fields& fields, size_t index,
                 std::string_view lead = {}) {
    if (!fields.has(index)) return;
    items += lead;
    items += fields[index];
}

// The "<lead><label> <words> <value><tail>" item of a comparison, written when both the
// operator field and the value field are present (an unknown operator gives no words).
void appendComparison(std::string& items, const EpcHelper& helper, const Fields& fields,
                      std::string_view lead, std::string_view label, size_t compareIndex,
                      size_t valueIndex, std::string_view tail = {}) {
    if (!fields.has(compareIndex) || !fields.has(valueIndex)) return;
    items += lead;
    items += label;
    items += " ";
    items += helper.getCompareString(fields[compareIndex]);
    items += " ";
    items += fields[valueIndex];
    items += tail;
}

// One row of the describer table: the keyword looked for in the policy, the short sentences for
// type 0 and for other types, and the detailed describer. A null describer sends the policy to
// getReadableAv.
struct Kind {
    std::string_view keyword;
    std::string_view shortAllow;
    std::string_view shortDeny;
    std::string (EpcHelper::*detailed)(std::string_view, int32_t) const;
};

}  // namespace

// Only exact matches count, so " >" with a space or "=>" gives the empty text.
std::string EpcHelper::getCompareString(std::string_view compare) const {
    if (compare == ">") return "greater than";
    if (compare == ">=") return "equal or greater than";
    if (compare == "=") return "equal";
    if (compare == "<") return "less than";
    if (compare == "<=") return "equal or less than";
    return {};
}

std::string EpcHelper::getReadableStringWithPolicy(std::string_view policy, int32_t type,
                                                   bool logDetail) const {
    // Antivirus stands first with its own describer (isAs false); the first keyword
    // found decides.
    static const Kind kinds[] = {
        {"OPSWATAV", "-Antivirus required.", "-Antivirus found not allowed.", nullptr},
        {"OPSWATPFW", "-Firewall required.", "-Firewall cannot match.",
         &EpcHelper::getReadableFirewall},
        {"PROCESS", "-Application missing.", "-Application not allowed.",
         &EpcHelper::getReadableApplication},
        {"CERTIFICATE", "-Certificate not found.", "-Certificate not allowed.",
         &EpcHelper::getReadableCertificate},
        {"DIRECTORY", "-Directory missing.", "-Directory not allowed.",
         &EpcHelper::getReadableDirectory},
        {"EQUIPMENTID", "-Equipment ID does not match.", "-Equipment ID does not match.",
         &EpcHelper::getReadableEquipmentId},
        {"FILE", "-File not found.", "-File cannot matched.", &EpcHelper::getReadableFile},
        {"USERDOMAIN", "-System must be part of domain.", "-System cannot join specified domain.",
         &EpcHelper::getReadableDomain},
        {"OSVERSION", "-Mac OSX version not match.", "-Mac OSX version not match.",
         &EpcHelper::getReadableOSVersion},
    };
    // Table order decides when a policy holds several keywords: one holding both "PROCESS" and
    // "FILE" is described as an application.
    for (const Kind& kind : kinds) {
        if (!hasSubstring(policy, kind.keyword)) continue;
        // Without logDetail no field is read; only the keyword and the type choose the sentence.
        if (!logDetail) return std::string(type == 0 ? kind.shortAllow : kind.shortDeny);
        if (!kind.detailed) return getReadableAv(policy, type, false);
        return (this->*kind.detailed)(policy, type);
    }
    // No keyword matched; epcFailedDescriptions drops this empty result, so the policy leaves no
    // entry.
    return {};
}

// Example: "OPSWATAV,x,y,A,B,>=,10,<,7,,,TRUE" with type 0 gives "-Antivirus required: {A, B,
// Version equal or greater than 10, Signatures updated less than 7 days, Realtime protection
// required}". Fields 9 and 10 are empty, so the file system item is left out.
std::string EpcHelper::getReadableAv(std::string_view policy, int32_t type, bool isAs) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 3);
    appendField(items, fields, 4, ", ");
    appendComparison(items, *this, fields, ", ", "Version", 5, 6);
    appendComparison(items, *this, fields, ", ", "Signatures updated", 7, 8, " days");
    appendComparison(items, *this, fields, ", ", "File system scaned", 9, 10, " days");
    // Only the exact upper-case "TRUE" adds the item; "true" or "1" add nothing.
    if (fields[11] == "TRUE") items += ", Realtime protection required";
    // isAs chooses only the heads; the items are built the same way either way.
    return isAs ? sentence(type,
                           "-Antispyware required: ", "-Antispyware found not allowed: ", items)
                : sentence(type, "-Antivirus required: ", "-Antivirus found not allowed: ", items);
}

// Reads fields 3 to 6 in the same layout as getReadableAv and stops before the signature and scan
// items.
std::string EpcHelper::getReadableFirewall(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 3);
    appendField(items, fields, 4, ", ");
    appendComparison(items, *this, fields, ", ", "Version", 5, 6);
    return sentence(type, "-Firewall required: ", "-Firewall cannot match: ", items);
}

std::string EpcHelper::getReadableApplication(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2);
    return sentence(type, "-Application missing: ", "-Application not allowed: ", items);
}

std::string EpcHelper::getReadableCertificate(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    // Which stores were searched matters only for a certificate that must be there.
    if (type == 0 && fields.has(3))
        items += fields[3] == "FALSE" ? "Search system or user store" : "Search system store";
    // Field 4 is not read. With a type other than 0 the store item is never written, so the list
    // then opens with ", Issuer: ".
    appendField(items, fields, 5, ", Issuer: ");
    return sentence(type, "-Certificate not found: ", "-Certificate not allowed: ", items);
}

std::string EpcHelper::getReadableDirectory(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2);
    return sentence(type, "-Directory missing: ", "-Directory not allowed: ", items);
}

std::string EpcHelper::getReadableEquipmentId(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2);
    return sentence(type, "-Equipment ID does not match: ",
                    "-Equipment ID cannot have the following value(s): ", items);
}

// Example for the modified item: fields 5 "<", 6 "3" and 7 "d" append ", Last modified less than
// days 3". All three fields must be present, or the item is skipped.
std::string EpcHelper::getReadableFile(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2);
    appendComparison(items, *this, fields, ", ", "Size", 3, 4, " bytes");
    if (fields.has(5) && fields.has(6) && fields.has(7)) {
        // The unit field reads "d" for days; the sentence spells it out.
        std::string unit(fields[7]);
        // Any d or D anywhere in the unit gets "ays" appended, so "D" becomes "Days" and "day"
        // becomes "dayays".
        if (unit.find_first_of("dD") != std::string::npos) unit += "ays";
        items += ", Last modified ";
        items += getCompareString(fields[5]);
        items += " ";
        items += unit;
        items += " ";
        items += fields[6];
    }
    if (fields.has(8)) {
        items += ", ";
        // Only this exact marker gives the system-files item; any other value is printed as the
        // hash.
        if (fields[8] == "WINDOWS_CATALOG") {
            items += "Need to be system files";
        } else {
            items += "Hash value is ";
            items += fields[8];
        }
    }
    return sentence(type, "-File not found: ", "-File cannot have the following value(s): ", items);
}

std::string EpcHelper::getReadableDomain(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2);
    return sentence(type,
                    "-System must be part of domain: ", "-System cannot be in domain: ", items);
}

std::string EpcHelper::getReadableRegistry(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    appendField(items, fields, 2, "Key name: ");
    appendField(items, fields, 3, ", Value name: ");
    // Here the operator stands after the value: field 5 is the operator and field 4 the value.
    appendComparison(items, *this, fields, ", ", "Data", 5, 4);
    return sentence(type, "-Registry entry not found: ", "-Registry entry not allowed: ", items);
}

std::string EpcHelper::getReadableOSVersion(std::string_view policy, int32_t type) const {
    const Fields fields(policy);
    std::string items;
    // With an empty lead the version item opens the list. Example: "OSVERSION,x,>=,10.9,2" with
    // type 0 gives "-Mac OS X version required: {Version equal or greater than 10.9, SP2}".
    appendComparison(items, *this, fields, "", "Version", 2, 3);
    appendField(items, fields, 4, ", SP");
    return sentence(type, "-Mac OS X version required: ", "-Mac OS X version cannot be: ", items);
}

std::vector<std::string> epcFailedDescriptions(const std::vector<std::string>& allowFailedList,
                                               const std::vector<std::string>& denyFailedList,
                                               bool logDetailMessage) {
    // EpcHelper holds no state, so one instance per call serves both lists.
    const EpcHelper helper;
    std::vector<std::string> descriptions;
    const auto describe = [&](const std::vector<std::string>& policies, int32_t type) {
        for (const std::string& policy : policies) {
            std::string description =
                helper.getReadableStringWithPolicy(policy, type, logDetailMessage);
            // Policies of no known kind give empty text and add no entry, so the result can be
            // shorter than the two lists together.
            if (!description.empty()) descriptions.push_back(std::move(description));
        }
    };
    // The allow list goes first, so its descriptions always come before those of the deny list.
    describe(allowFailedList, 0);
    describe(denyFailedList, 1);
    return descriptions;
}

std::string generateEpcFailedDetailMessage(const std::vector<std::string>& allowFailedList,
                                           const std::vector<std::string>& denyFailedList,
                                           bool logDetailMessage) {
    // Every description gets its own trailing ";", so two give "A;B;" and none gives an empty
    // string.
    std::string message;
    for (const std::string& description :
         epcFailedDescriptions(allowFailedList, denyFailedList, logDetailMessage))
        message += description + ";";
    return message;
}

}  // namespace gantrel
