/*
 * Drives the OPC server object through its COM-style interfaces: groups, status, browsing, item
 * properties and shutdown notices, plus a table of cases for the wildcard matcher. The fixture
 * supplies the server and a tag tree with Port1 in it. Many tests build on state left by their
 * earlier calls, such as group names taken or the browse position, so the order of statements
 * matters. Strings and interface pointers handed out by the server belong to the caller, and the
 * tests free or release them.
 */
#include <gtest/gtest.h>

#include "test_client.h"

namespace loomcan::opc::test {
namespace {

using namespace com;

using ServerTest = OpcFixture;

TEST_F(ServerTest, AnswersExactlyItsInterfaces) {
    const struct {
        const IID* iid;
        HRESULT hr;
    } cases[] = {{&IID_IUnknown, S_OK},
                 {&IID_IOPCServer, S_OK},
                 {&IID_IOPCCommon, S_OK},
                 {&IID_IOPCBrowseServerAddressSpace, S_OK},
                 {&IID_IOPCItemProperties, S_OK},
                 {&IID_IConnectionPointContainer, S_OK},
                 {&IID_IOPCServerPublicGroups, E_NOINTERFACE},
                 {&IID_IOPCGroupStateMgt, E_NOINTERFACE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(formatGuid(*c.iid));
        // Starts null on each pass, so Release runs just for the queries that handed out a
        // pointer.
        IUnknown* p = nullptr;
        EXPECT_EQ(server->QueryInterface(*c.iid, reinterpret_cast<void**>(&p)), c.hr);
        if (p) p->Release();
    }
}

TEST_F(ServerTest, ErrorTextsLocaleAndStatus) {
    LPWSTR text = nullptr;
    // There are two overloads: this one takes a locale before the output pointer, while the
    // two-argument form below takes none.
    ASSERT_EQ(server->GetErrorString(E_FAIL, 0, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Unknown error.");
    CoTaskMemFree(text);
    ASSERT_EQ(server->GetErrorString(OPC_E_DUPLICATENAME, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"Duplicate group name is not allowed.");
    CoTaskMemFree(text);

    DWORD lcid = 0;
    // A refused locale must leave the current one alone: after 1031 fails, GetLocaleID still
    // reports 0x800, the system default.
    EXPECT_EQ(server->SetLocaleID(1031), E_INVALIDARG);
    EXPECT_EQ(server->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0x800u);
    EXPECT_EQ(server->SetLocaleID(1033), S_OK);
    EXPECT_EQ(server->GetLocaleID(nullptr), E_POINTER);

    // Added so that the status below has one group to count.
    auto g = addGroup(false);
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(nullptr), E_POINTER);
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->dwGroupCount, 1u);
    EXPECT_EQ(status->wMajorVersion, 2); EXPECT_EQ(status->wMinorVersion, 10); EXPECT_EQ(status->wBuildNumber, 0);
    EXPECT_EQ(std::u16string(status->szVendorInfo), kVendorInfo);
    freeServerStatus(status);
}

TEST_F(ServerTest, GroupNamesRatesAndRemoval) {
    IUnknown* unk = nullptr;
    OPCHANDLE h1 = 0, h2 = 0;
    DWORD revised = 99;
    // A requested rate of 0 is raised to 1 and reported with OPC_S_UNSUPPORTEDRATE. That is a
    // success code, so the group exists and its pointer must be taken over. Starting revised at 99
    // proves that the call wrote the 1.
    EXPECT_EQ(server->AddGroup(u"", 0, 0, 1, nullptr, nullptr, 0, &h1, &revised, IID_IUnknown, &unk),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 1u);
    ComPtr<IUnknown> g1 = ComPtr<IUnknown>::attach(unk);
    // A null name gets a generated name just as an empty one does. This second group becomes
    // Group2, which the duplicate check that follows relies on.
    ASSERT_EQ(server->AddGroup(nullptr, 0, 100, 1, nullptr, nullptr, 0, &h2, &revised, IID_IUnknown, &unk), S_OK);
    ComPtr<IUnknown> g2 = ComPtr<IUnknown>::attach(unk);
    EXPECT_EQ(server->AddGroup(u"Group2", 0, 100, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk),
              OPC_E_DUPLICATENAME);
    // Group names are case-sensitive: group2 can stand beside Group2, and the lookup of GROUP2
    // finds neither.
    ASSERT_EQ(server->AddGroup(u"group2", 0, 100, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk), S_OK);
    unk->Release();
    EXPECT_EQ(server->GetGroupByName(u"GROUP2", IID_IUnknown, &unk), E_INVALIDARG);
    // The handle dies with the first removal, so a repeat is an invalid argument. The group object
    // itself lives on through the reference in g1, which is why it can still be queried below.
    EXPECT_EQ(server->RemoveGroup(h1, 0), S_OK);
    EXPECT_EQ(server->RemoveGroup(h1, 0), E_INVALIDARG);
    // The removed group answers E_FAIL; the free name is given out again.
    auto state = g1.as<IOPCGroupStateMgt>();
    DWORD rate = 0;
    EXPECT_EQ(state->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    ASSERT_EQ(server->AddGroup(u"", 0, 100, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IOPCGroupStateMgt, &unk),
              S_OK);
    LPWSTR name = nullptr;
    static_cast<IOPCGroupStateMgt*>(unk)->GetState(nullptr, nullptr, &name, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    EXPECT_EQ(std::u16string(name), u"Group1");
    CoTaskMemFree(name);
    unk->Release();
}

TEST_F(ServerTest, AGroupWhoseInterfaceIsRefusedStaysInTheMap) {
    IUnknown* unk = nullptr;
    OPCHANDLE h = 0;
    DWORD revised = 0;
    // A group does not answer IID_IOPCServer, so the call fails, but only after the group has been
    // entered under its name. The handle is still returned, and the caller needs it to remove the
    // group; until then the name stays taken, as the second AddGroup shows.
    EXPECT_EQ(server->AddGroup(u"g", 1, 100, 1, nullptr, nullptr, 0, &h, &revised, IID_IOPCServer, &unk),
              E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(server->groupCount(), 1u);
    EXPECT_EQ(server->AddGroup(u"g", 1, 100, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk),
              OPC_E_DUPLICATENAME);
    EXPECT_EQ(server->RemoveGroup(h, 0), S_OK);
    EXPECT_EQ(server->groupCount(), 0u);
}

TEST_F(ServerTest, BrowsesTheTree) {
    const struct {
        DWORD dir;
        const char16_t* text;
        HRESULT hr;
    } steps[] = {
        {OPC_BROWSE_UP, u"", E_FAIL},         {OPC_BROWSE_DOWN, u"port1", S_OK}, {OPC_BROWSE_DOWN, u"nope", E_INVALIDARG},
        {OPC_BROWSE_UP, u"", S_OK},           {OPC_BROWSE_UP, u"", E_FAIL},      {OPC_BROWSE_TO, u"Port1.Sub", S_OK},
        {OPC_BROWSE_TO, u"Port1.", E_INVALIDARG}, {OPC_BROWSE_TO, u"", S_OK},     {7, u"", E_INVALIDARG},
    };
    // The position carries over from row to row. Going up fails at the root, port1 is found
    // despite its case, and the failed step to nope leaves the position in Port1, so the next up
    // succeeds and the one after it fails. An empty target for OPC_BROWSE_TO means the root, and a
    // trailing dot is refused.
    for (const auto& s : steps) {
        SCOPED_TRACE(utf16ToUtf8(s.text));
        EXPECT_EQ(server->ChangeBrowsePosition(s.dir, s.text), s.hr);
    }
    // Collects the browse result for one type and filter at the current position. Asking for one
    // string at a time ends the loop at the first call that cannot deliver it; each string is
    // freed once copied.
    const auto names = [&](DWORD type, const char16_t* filter) {
        IEnumString* e = nullptr;
        EXPECT_EQ(server->BrowseOPCItemIDs(type, filter, VT_EMPTY, 0, &e), S_OK);
        std::vector<std::string> out;
        LPWSTR s = nullptr;
        ULONG got = 0;
        while (e->Next(1, &s, &got) == S_OK) {
            out.push_back(utf16ToUtf8(s));
            CoTaskMemFree(s);
        }
        e->Release();
        return out;
    };
    ASSERT_EQ(server->ChangeBrowsePosition(OPC_BROWSE_TO, u"Port1"), S_OK);
    EXPECT_EQ(names(OPC_BRANCH, u""), std::vector<std::string>{"Sub"});
    // The lower-case o also shuts out Out, so the filter ignores case. Leaves come back as bare
    // names, whereas the flat browse below gives full item IDs.
    EXPECT_EQ(names(OPC_LEAF, u"[!o]*"), (std::vector<std::string>{"In", "Scaled"}));
    EXPECT_EQ(names(OPC_FLAT, u""), (std::vector<std::string>{"Port1.In", "Port1.Out", "Port1.Scaled"}));
    // The flat browse moved the position back to the root.
    EXPECT_EQ(server->ChangeBrowsePosition(OPC_BROWSE_UP, u""), E_FAIL);
    LPWSTR id = nullptr;
    ASSERT_EQ(server->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Port1"), S_OK);
    // The ID is the current path joined to the name as the caller spelled it, so out yields
    // Port1.out and not the tag's own Port1.Out.
    ASSERT_EQ(server->GetItemID(u"out", &id), S_OK);
    EXPECT_EQ(std::u16string(id), u"Port1.out");
    CoTaskMemFree(id);
    EXPECT_EQ(server->GetItemID(u"Nowhere.x", &id), E_FAIL);
}

TEST(MatchPattern, Table) {
    const struct {
        const char16_t* text;
        const char16_t* pattern;
        bool match;
    } cases[] = {{u"tag5", u"Tag#", true},   {u"Tag12", u"Tag#", false}, {u"apple", u"[!A]*", false},
                 {u"Berry", u"[!A]*", true}, {u"b", u"[a-c]", true},     {u"abc", u"a*c", true},
                 {u"abd", u"a?c", false},    {u"", u"*", true},          {u"[x", u"[x", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(utf16ToUtf8(c.text) + " ~ " + utf16ToUtf8(c.pattern));
        // With false as the last argument case is ignored: tag5 fits Tag#, and apple is rejected
        // by [!A]*. A # stands for exactly one digit, so Tag12 fails, and an unclosed bracket is
        // matched literally.
        EXPECT_EQ(MatchPattern(c.text, c.pattern, false), c.match);
    }
}

TEST_F(ServerTest, ItemProperties) {
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    EXPECT_EQ(server->QueryAvailableProperties(u"Nowhere.In", &count, &ids, &descriptions, &types),
              OPC_E_UNKNOWNITEMID);
    ASSERT_EQ(server->QueryAvailableProperties(u"Port1.In", &count, &ids, &descriptions, &types), S_OK);
    EXPECT_EQ(std::vector<DWORD>(ids, ids + count), (std::vector<DWORD>{1, 2, 3, 4, 5, 101}));
    // Each description is a separate allocation and must be freed before the array that holds the
    // pointers.
    for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
    taskDeleteArray(ids, count), taskDeleteArray(descriptions, count), taskDeleteArray(types, count);

    for (const auto& [item, rights] : {std::pair{u"Port1.In", 1}, std::pair{u"Port1.Out", 3}}) {
        // Results come back in the order asked. Property 7 is not among the IDs listed above for
        // Port1.In, yet it gives an empty value with S_OK instead of an error.
        const DWORD wanted[] = {5, 7, 101};
        TaskArray<Variant> values(3);
        TaskArray<HRESULT> errors(3);
        ASSERT_EQ(server->GetItemProperties(item, 3, wanted, values.put(), errors.put()), S_OK);
        EXPECT_EQ(values[0].i4(), rights);
        EXPECT_TRUE(values[1].isEmpty());
        EXPECT_EQ(errors[1], S_OK);
        EXPECT_EQ(values[2].vt(), VT_BSTR);
    }
}

TEST_F(ServerTest, ShutdownSinksHearTheReason) {
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(server->FindConnectionPoint(IID_IOPCDataCallback, &cp), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, &cp), S_OK);
    auto sink = makeComObject<ShutdownSink>();
    // Lacks the shutdown interface, so Advise must turn it down with CONNECT_E_CANNOTCONNECT.
    auto notSink = makeComObject<DataSink>();
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(notSink->unknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    server->ServerShutdown("Exiting Server");
    EXPECT_EQ(sink->reasons, std::vector<std::string>{"Exiting Server"});
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    // The cookie is spent after the first Unadvise, so using it again finds no connection.
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    cp->Release();
}

}  // namespace
}  // namespace loomcan::opc::test
