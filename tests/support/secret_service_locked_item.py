#!/usr/bin/python3
"""Makes a locked Secret Service item for the keychain tests, without any prompt.

Usage: secret_service_locked_item.py create SERVICE ACCOUNT   -> prints the collection path
       secret_service_locked_item.py remove COLLECTION_PATH

A throw-away collection is created with a known password through gnome-keyring's
CreateWithMasterPassword (no prompt), given one item with the store's attributes, and
locked through the standard Lock method. The login collection is never touched, so
tests running in parallel are unaffected.
"""
import os
import sys
import time

import dbus

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SECRET = "org.freedesktop.Secret"
INTERNAL = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"


def main() -> int:
    bus = dbus.SessionBus()
    service_object = bus.get_object(BUS_NAME, SERVICE_PATH)
    service = dbus.Interface(service_object, SECRET + ".Service")
    if sys.argv[1] == "create":
        item_service, account = sys.argv[2], sys.argv[3]
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
        password = os.urandom(12).hex().encode()
        master = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(password), "text/plain"))
        label = "tessary-test-locked-" + os.urandom(4).hex()
        collection_path = dbus.Interface(service_object, INTERNAL).CreateWithMasterPassword(
            {SECRET + ".Collection.Label": dbus.String(label)}, master)
        collection = dbus.Interface(bus.get_object(BUS_NAME, collection_path), SECRET + ".Collection")
        properties = {
            SECRET + ".Item.Label": dbus.String("locked test item"),
            SECRET + ".Item.Attributes": dbus.Dictionary(
                {"xdg:schema": "tessary.KeychainItem", "service": item_service, "account": account}, signature="ss"),
        }
        secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(b"locked secret"),
                              "application/octet-stream"))
        item_path, _ = collection.CreateItem(properties, secret, True)
        # The item must be visible to a search and listed as locked before the test relies on it.
        for _attempt in range(20):
            _, prompt = service.Lock([collection_path])
            if prompt != "/":
                print("locking asked for a prompt", file=sys.stderr)
                return 1
            unlocked, locked = service.SearchItems({"service": item_service, "account": account})
            if item_path in locked and item_path not in unlocked:
                print(collection_path)
                return 0
            time.sleep(0.05)
        print("the item did not show as locked", file=sys.stderr)
        return 1
    if sys.argv[1] == "remove":
        collection = dbus.Interface(bus.get_object(BUS_NAME, sys.argv[2]), SECRET + ".Collection")
        collection.Delete()
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
