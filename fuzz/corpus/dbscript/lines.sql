-- a comment
CREATE TABLE T
(ID INTEGER);
  # not a comment
INSERT INTO T VALUES (1);  
#INSERT

	
INSERT INTO T VALUES (2)