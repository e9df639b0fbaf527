<?xml version="1.0" encoding="UTF-8"?>
<KesDOG Name="Scope Action Template Object">
	<scopeModule>
		<name>Front Office</name>
		<modType>0</modType>
		<scopeObjects>
			<scopeObject>
				<Type>5</Type>
				<Name>Front Office</Name>
				<Source />
				<FO_TYPEPARAM>
					<Name />
					<BindString>LDAP://CN=Anna Berg,CN=Users,DC=kestrava,DC=test</BindString>
					<IsGroup>0</IsGroup>
				</FO_TYPEPARAM>
			</scopeObject>
		</scopeObjects>
	</scopeModule>
</KesDOG>
