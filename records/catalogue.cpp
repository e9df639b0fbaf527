#include "records/catalogue.h"

#include "records/configpayloads.h"
#include "records/inventoryrecords.h"
#include "records/networkhandle.h"
#include "records/queryresult.h"
#include "records/replies.h"

namespace Services::KCoS::Operator {
namespace {

#define KES_CATALOGUE_ROW(Class) RecordClass{#Class, &Class::Keys}

constexpr RecordClass kCatalogue[] = {
    KES_CATALOGUE_ROW(OQryResult),
    KES_CATALOGUE_ROW(ONetworkObjectHandle),
    KES_CATALOGUE_ROW(OMacService),
    KES_CATALOGUE_ROW(OMacCPU),
    KES_CATALOGUE_ROW(OMacMemoryDevice),
    KES_CATALOGUE_ROW(OMacMemoryArray),
    KES_CATALOGUE_ROW(OMacMemoryInfo),
    KES_CATALOGUE_ROW(OMacBaseBoardInfo),
    KES_CATALOGUE_ROW(OMacSystemSlot),
    KES_CATALOGUE_ROW(OMacBoardConnector),
    KES_CATALOGUE_ROW(OMacBaseboardDevice),
    KES_CATALOGUE_ROW(OMacBusDevice),
    KES_CATALOGUE_ROW(OMacPnPDevice),
    KES_CATALOGUE_ROW(OPrinter),
    KES_CATALOGUE_ROW(OMacDrive),
    KES_CATALOGUE_ROW(OEnvVariable),
    KES_CATALOGUE_ROW(OSoftwareProduct),
    KES_CATALOGUE_ROW(OMacWUS_Update),
    KES_CATALOGUE_ROW(OMacWUS_History),
    KES_CATALOGUE_ROW(OMacWUS_Settings),
    KES_CATALOGUE_ROW(OWinLoginEvent),
    KES_CATALOGUE_ROW(ORCEvent),
    KES_CATALOGUE_ROW(OWinStartupProgram),
    KES_CATALOGUE_ROW(OSysNetAdapter),
    KES_CATALOGUE_ROW(OSysNetConfig),
    KES_CATALOGUE_ROW(OSysHardwareInfo),
    KES_CATALOGUE_ROW(OMacShare),
    KES_CATALOGUE_ROW(OMacShareCon),
    KES_CATALOGUE_ROW(OMacNetSession),
    KES_CATALOGUE_ROW(OMacOpenedFile),
    KES_CATALOGUE_ROW(ORegistryObject),
    KES_CATALOGUE_ROW(OFileSystemObject),
    KES_CATALOGUE_ROW(OFTReceiveInfo),
    KES_CATALOGUE_ROW(OAgentInstallInfo),
    KES_CATALOGUE_ROW(OKesAgentInfo),
    KES_CATALOGUE_ROW(OWAutoLoginInfo),
    KES_CATALOGUE_ROW(OOSInfoSnapshot),
    KES_CATALOGUE_ROW(OMacVideoOut),
    KES_CATALOGUE_ROW(OMacAccountInfo),
    KES_CATALOGUE_ROW(OWinSessionState),
    KES_CATALOGUE_ROW(OPowerActionSettings),
    RecordClass{"LoggedInUser", &LoggedInUserKeys::Keys},
    KES_CATALOGUE_ROW(ORunAsMode),
    KES_CATALOGUE_ROW(OAppPackageInfo),
    KES_CATALOGUE_ROW(OConfigPayload),
    RecordClass{"ORunBatch.ODefinition", &ORunBatch::DefinitionKeys},
    RecordClass{"OAppInstallPackage.ODefinition", &OAppInstallPackage::DefinitionKeys},
    KES_CATALOGUE_ROW(OCustomAction),
    RecordClass{"OCustomControls.ODefinition", &OCustomControls::DefinitionKeys},
    KES_CATALOGUE_ROW(OHandleReply),
    KES_CATALOGUE_ROW(OValueReply),
};

#undef KES_CATALOGUE_ROW

}  // namespace

std::span<const RecordClass> RecordCatalogue() { return kCatalogue; }

KeyTable FindRecordKeys(std::string_view name) {
  for (const RecordClass& entry : kCatalogue)
    if (name == entry.name) return entry.keys();
  return {};
}

}  // namespace Services::KCoS::Operator
