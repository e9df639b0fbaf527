<?xml version="1.0" encoding="UTF-8"?>
<KesDOG Name="Scope Action Template Object">
	<scopeModule>
		<name>Lab Machines</name>
		<modType>1</modType>
		<scopeObjects>
			<scopeObject>
				<Type>5</Type>
				<Name>Lab Machines</Name>
				<Source />
				<FO_TYPEPARAM>
					<Name />
					<BindString>LDAP://CN=PC01,CN=Computers,DC=kestrava,DC=test</BindString>
					<IsGroup>0</IsGroup>
				</FO_TYPEPARAM>
			</scopeObject>
		</scopeObjects>
	</scopeModule>
</KesDOG>
