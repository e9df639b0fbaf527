// Child scope objects of a computer's configuration: environment variables (system and user), drive
// maps, printers, running processes, startup programs, installed programs, services and device drivers,
// and shares. Each owns the KesBase child its parent made for the item, reads its attribute rows as the
// child tables say (the process through the child's getters and fields) and runs its methods through the
// child's exec_ members, whose HRESULT it returns unchanged. Objects are used by one thread at a time.
#pragma once

#include "outside/kesbase/objects/childobjects.h"
#include "scopeaction/objects/childobject.h"
#include "scopeaction/objects/hardwareobjects.h"

// A holder child whose rows are in the child tables under its class name; a method of a child never
// given reaches nothing and is 0x80070648.
template <typename Child>
class SA_TableHolderChild : public SA_HolderChildObject<Child> {
 public:
  SA_TableHolderChild(const char16_t* className, int flag)
      : SA_HolderChildObject<Child>(SAO_GetObjectDef(className), flag), className_(className) {}

 protected:
  void ReadAttribute(int row, SAO_MEMBER* member) override {
    if (this->m_pChild) SA_ReadChildRow(className_, row, this->m_pChild->data(), member);
  }
  HRESULT RunMethod(int row, SAO_MEMBER* member) override {
    return this->m_pChild ? Run(*this->m_pChild, row, *member) : SA_E_UNKNOWN_MEMBER;
  }
  // Method `row` on the child with the member's arguments.
  virtual HRESULT Run(Child& child, int row, const SAO_MEMBER& member) = 0;

  const char16_t* className_;
};

// The variable answers a set request for its value.
class SA_ComputerEnvVariable : public SA_TableHolderChild<CKesComputerEnvVariable> {
 public:
  SA_ComputerEnvVariable(const char16_t* className, int flag) : SA_TableHolderChild(className, flag) {}
  HRESULT SetObjectProperty(SAO_MEMBER* member) override;

 protected:
  HRESULT Run(CKesComputerEnvVariable& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerEnvVariableSys : public SA_ComputerEnvVariable {
 public:
  explicit SA_ComputerEnvVariableSys(int flag) : SA_ComputerEnvVariable(u"SA_ComputerEnvVariableSys", flag) {}
};

class SA_ComputerEnvVariableUsr : public SA_ComputerEnvVariable {
 public:
  explicit SA_ComputerEnvVariableUsr(int flag) : SA_ComputerEnvVariable(u"SA_ComputerEnvVariableUsr", flag) {}
};

class SA_ComputerNetworkMap : public SA_TableHolderChild<CKesComputerNetworkMap> {
 public:
  explicit SA_ComputerNetworkMap(int flag) : SA_TableHolderChild(u"SA_ComputerNetworkMap", flag) {}

 protected:
  HRESULT Run(CKesComputerNetworkMap& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerPrinter : public SA_TableHolderChild<CKesComputerPrinter> {
 public:
  explicit SA_ComputerPrinter(int flag) : SA_TableHolderChild(u"SA_ComputerPrinter", flag) {}

 protected:
  HRESULT Run(CKesComputerPrinter& child, int row, const SAO_MEMBER& member) override;
};

// Reads the child's getters and fields, not a record.
class SA_ComputerProcess : public SA_TableHolderChild<CKesComputerProcess> {
 public:
  explicit SA_ComputerProcess(int flag) : SA_TableHolderChild(u"SA_ComputerProcess", flag) {}

 protected:
  void ReadAttribute(int row, SAO_MEMBER* member) override;
  HRESULT Run(CKesComputerProcess& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerStartupProgram : public SA_TableHolderChild<CKesComputerProcessStartup> {
 public:
  explicit SA_ComputerStartupProgram(int flag) : SA_TableHolderChild(u"SA_ComputerStartupProgram", flag) {}

 protected:
  HRESULT Run(CKesComputerProcessStartup& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerProgram : public SA_TableHolderChild<CKesComputerProgram> {
 public:
  explicit SA_ComputerProgram(int flag) : SA_TableHolderChild(u"SA_ComputerProgram", flag) {}

 protected:
  HRESULT Run(CKesComputerProgram& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerService : public SA_TableHolderChild<CKesComputerService> {
 public:
  SA_ComputerService(const char16_t* className, int flag) : SA_TableHolderChild(className, flag) {}

 protected:
  HRESULT Run(CKesComputerService& child, int row, const SAO_MEMBER& member) override;
};

class SA_ComputerServiceSrv : public SA_ComputerService {
 public:
  explicit SA_ComputerServiceSrv(int flag) : SA_ComputerService(u"SA_ComputerServiceSrv", flag) {}
};

class SA_ComputerServiceDvc : public SA_ComputerService {
 public:
  explicit SA_ComputerServiceDvc(int flag) : SA_ComputerService(u"SA_ComputerServiceDvc", flag) {}
};

class SA_ComputerShare : public SA_TableHolderChild<CKesComputerShare> {
 public:
  explicit SA_ComputerShare(int flag) : SA_TableHolderChild(u"SA_ComputerShare", flag) {}

 protected:
  HRESULT Run(CKesComputerShare& child, int row, const SAO_MEMBER& member) override;
};
