"""The differential test of mossgrove.pyxll against its plain-Python twin."""
