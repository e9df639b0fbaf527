// Child scope objects of a computer's hardware: a Device Manager device, an on-board device, a local
// drive, a processor, a video output with its monitor and a network connection. Each shares the Operator
// record its parent listed and reads its attribute rows as the child tables say; none has methods.
// Objects are used by one thread at a time.
#pragma once

#include "records/inventoryrecords.h"
#include "scopeaction/objects/childobject.h"
#include "scopeaction/objects/childtables.h"

// Reads attribute `row` of the class's child table from the record.
void SA_ReadChildRow(const char16_t* className, int row, const CoreObjects::ODataObject& record, SAO_MEMBER* member);

// A data child whose rows are in the child tables under its class name, named after the record's bind key.
template <typename Record>
class SA_TableDataChild : public SA_DataChildObject<Record> {
 public:
  SA_TableDataChild(const char16_t* className, const char* bindKey, int flag)
      : SA_DataChildObject<Record>(SAO_GetObjectDef(className), flag), className_(className), bindKey_(bindKey) {}

 protected:
  const char* BindKey() const override { return bindKey_; }
  void ReadAttribute(int row, SAO_MEMBER* member) override {
    SA_ReadChildRow(className_, row, this->m_Item, member);
  }

 private:
  const char16_t* className_;
  const char* bindKey_;
};

class SA_ComputerDevice : public SA_TableDataChild<Services::KCoS::Operator::OMacPnPDevice> {
 public:
  explicit SA_ComputerDevice(int flag) : SA_TableDataChild(u"SA_ComputerDevice", "Name", flag) {}
};

class SA_ComputerBoardDevice : public SA_TableDataChild<Services::KCoS::Operator::OMacBaseboardDevice> {
 public:
  explicit SA_ComputerBoardDevice(int flag) : SA_TableDataChild(u"SA_ComputerBoardDevice", "Name", flag) {}
};

class SA_ComputerDrive : public SA_TableDataChild<Services::KCoS::Operator::OMacDrive> {
 public:
  explicit SA_ComputerDrive(int flag) : SA_TableDataChild(u"SA_ComputerDrive", "DevName", flag) {}
};

class SA_ComputerProcessor : public SA_TableDataChild<Services::KCoS::Operator::OMacCPU> {
 public:
  explicit SA_ComputerProcessor(int flag) : SA_TableDataChild(u"SA_ComputerProcessor", "Name", flag) {}
};

class SA_ComputerVideoOutput : public SA_TableDataChild<Services::KCoS::Operator::OMacVideoOut> {
 public:
  explicit SA_ComputerVideoOutput(int flag) : SA_TableDataChild(u"SA_ComputerVideoOutput", "DevName", flag) {}
};

class SA_ComputerNetAdapter : public SA_TableDataChild<Services::KCoS::Operator::OSysNetAdapter> {
 public:
  explicit SA_ComputerNetAdapter(int flag) : SA_TableDataChild(u"SA_ComputerNetAdapter", "ConName", flag) {}
};
