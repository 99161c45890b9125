/*
 * Passes each catalogue call unchanged to the store the wrapper was built on; results and
 * exceptions come back as that store gives them. A derived class overrides the calls it wants to
 * change and still reaches the target through these bodies, as FaultyCatalogueStore does.
 */
#include "kvodbcli/storage/CatalogueStore.h"

namespace kvodb {

// Virtual, so that deleting through a CatalogueStore pointer, as FaultyCatalogueStore's unique_ptr
// does, runs the implementation's own destructor.
CatalogueStore::~CatalogueStore() = default;

RecordStore& CatalogueStoreWrapper::Records()
{
    return target_.Records();
}
std::optional<std::string> CatalogueStoreWrapper::Setting(const std::string& name)
{
    return target_.Setting(name);
}
void CatalogueStoreWrapper::PutSetting(const std::string& name, const std::string& value)
{
    target_.PutSetting(name, value);
}
std::vector<StoredUser> CatalogueStoreWrapper::Users()
{
    return target_.Users();
}
std::optional<StoredUser> CatalogueStoreWrapper::FindUser(const std::string& name)
{
    return target_.FindUser(name);
}
std::optional<StoredUser> CatalogueStoreWrapper::FindUser(int32_t userid)
{
    return target_.FindUser(userid);
}
void CatalogueStoreWrapper::AddUser(const StoredUser& user)
{
    target_.AddUser(user);
}
bool CatalogueStoreWrapper::UpdateUser(const StoredUser& user)
{
    return target_.UpdateUser(user);
}
void CatalogueStoreWrapper::Compact()
{
    target_.Compact();
}
void CatalogueStoreWrapper::CreateDatabaseStore(
    const std::string& location, const SchemaDef& schema, const std::string& schemaText)
{
    target_.CreateDatabaseStore(location, schema, schemaText);
}

} // namespace kvodb
