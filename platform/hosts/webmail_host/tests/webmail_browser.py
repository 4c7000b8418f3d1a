#!/usr/bin/python3
"""A user of the web-mail pages in Debian's chromium, driven by selenium (headless).

  webmail_browser.py BASE_URL SPKI_HASH WORK_DIR PLAN.json

The plan names the users and passwords, the message to open and its attachment's real
name, and the two files to send with their modes. Every step waits at most 30 s. The
script prints one JSON object at the end (what it saw, where the download went) and
exits 0; on any failure it prints {"error": ...} and exits 1. With SCREENSHOTS set to a
folder it also saves the read page and the compose page there.
"""
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 30


def browser(spki, work):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                     "--window-size=1100,760",
                     "--user-data-dir=" + os.path.join(work, "profile"),
                     # Trust the test's certificate by its key, and nothing else.
                     "--ignore-certificate-errors-spki-list=" + spki):
        options.add_argument(argument)
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
    })
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver, downloads


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, WAIT).until(lambda d: condition(d))
    except Exception as error:
        raise RuntimeError("waited in vain for %s on %s: %s" % (what, driver.current_url, error))


def log_in(driver, base, user, password):
    driver.get(base + "/login")
    driver.find_element(By.ID, "username").send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, "logon").click()
    wait_for(driver, "the Inbox", lambda d: d.find_elements(By.ID, "folder"))


def log_out(driver):
    driver.find_element(By.ID, "logout").click()
    wait_for(driver, "the login page", lambda d: d.find_elements(By.ID, "loginform"))


def open_message(driver, subject):
    link = wait_for(driver, "message " + subject,
                    lambda d: d.find_elements(By.LINK_TEXT, subject))
    link[0].click()
    wait_for(driver, "the read page", lambda d: d.find_elements(By.ID, "attachments"))
    return [a.text for a in driver.find_elements(By.CSS_SELECTOR, "a.attachment")]


def download(driver, folder, name):
    target = os.path.join(folder, name)
    driver.find_element(By.LINK_TEXT, name).click()
    deadline = time.time() + WAIT
    while time.time() < deadline:
        pending = [f for f in os.listdir(folder) if f.endswith(".crdownload")]
        if os.path.exists(target) and not pending:
            return target
        time.sleep(0.1)
    raise RuntimeError("the download of %s did not end: %s" % (name, os.listdir(folder)))


def attach(driver, path, mode):
    driver.find_element(By.ID, "file").send_keys(path)
    Select(driver.find_element(By.ID, "mode")).select_by_value(mode)
    before = len(driver.find_elements(By.CSS_SELECTOR, "#attachments li"))
    driver.find_element(By.ID, "attach").click()
    wait_for(driver, "the attachment of " + os.path.basename(path),
             lambda d: len(d.find_elements(By.CSS_SELECTOR, "#attachments li")) > before)


def main():
    base, spki, work, plan_path = sys.argv[1:5]
    with open(plan_path) as plan_file:
        plan = json.load(plan_file)
    shots = os.environ.get("SCREENSHOTS")
    driver, downloads = browser(spki, work)
    seen = {}
    try:
        sender, recipient = plan["sender"], plan["recipient"]
        log_in(driver, base, sender["user"], sender["password"])
        seen["sender_names"] = open_message(driver, plan["read_subject"])
        if shots:
            driver.save_screenshot(os.path.join(shots, "webmail-read.png"))
        seen["download"] = download(driver, downloads, plan["download_name"])

        driver.find_element(By.LINK_TEXT, "Inbox").click()
        wait_for(driver, "the Inbox", lambda d: d.find_elements(By.ID, "new"))
        driver.find_element(By.ID, "new").click()
        wait_for(driver, "the compose page", lambda d: d.find_elements(By.ID, "compose"))
        driver.find_element(By.ID, "to").send_keys(recipient["user"])
        driver.find_element(By.ID, "subject").send_keys(plan["send_subject"])
        driver.find_element(By.ID, "body").send_keys(plan["send_body"])
        for item in plan["attachments"]:
            attach(driver, item["path"], item["mode"])
        seen["compose_attachments"] = [
            li.text for li in driver.find_elements(By.CSS_SELECTOR, "#attachments li")]
        if shots:
            driver.save_screenshot(os.path.join(shots, "webmail-compose.png"))
        driver.find_element(By.ID, "send").click()
        wait_for(driver, "Sent Items", lambda d: d.find_elements(By.ID, "folder")
                 and d.find_element(By.ID, "folder").text == "Sent Items")
        log_out(driver)

        log_in(driver, base, recipient["user"], recipient["password"])
        seen["recipient_names"] = open_message(driver, plan["send_subject"])
        log_out(driver)
    except Exception as error:  # the test prints what went wrong
        seen["error"] = str(error)
        try:
            seen["page"] = driver.page_source[:4000]
        except Exception:
            pass
        print(json.dumps(seen))
        driver.quit()
        return 1
    driver.quit()
    print(json.dumps(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
