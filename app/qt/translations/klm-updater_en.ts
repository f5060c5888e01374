<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>Messages</name>
    <message>
        <source>■ カメラ検索
1. カメラは1台だけ、PCに挿してください。
2. カメラを挿した後、5秒間待ってください。
3. [カメラ検索]を押してください。

</source>
        <translation>■ Camera search
1. Plug exactly one camera into the PC.
2. After plugging it in, wait 5 seconds.
3. Press [Search camera].

</translation>
    </message>
    <message>
        <source>■ エラー：カメラが見つかりません。エラーコード 1012
【お願い】スマホアプリで更新を促されているにもかかわらず、このメッセージが表示されている場合は、配布元までご連絡ください。
【注意】カメラが接続されていることを確認してください。

</source>
        <translation>■ Error: no camera found. Error code 1012
Please: if the smartphone app asks you to update and you still see this message, contact the distributor.
Note: check that the camera is connected.

</translation>
    </message>
    <message>
        <source>■ エラー：カメラが見つかりません。エラーコード 1011
【お願い】スマホアプリで更新を促されているにもかかわらず、このメッセージが表示されている場合は、配布元までご連絡ください。
【注意】カメラが接続されていることを確認してください。

</source>
        <translation>■ Error: no camera found. Error code 1011
Please: if the smartphone app asks you to update and you still see this message, contact the distributor.
Note: check that the camera is connected.

</translation>
    </message>
    <message>
        <source>■ カメラは最新です。更新の必要はありません。

</source>
        <translation>■ The camera is up to date. No update is needed.

</translation>
    </message>
    <message>
        <source>■ エラー：複数台のカメラが見つかりました。
【注意】同時接続はできません。

</source>
        <translation>■ Error: several cameras were found.
Note: connect only one camera at a time.

</translation>
    </message>
    <message>
        <source>■ 更新対象のカメラが見つかりました。
1. [ファームウェア更新]を押してください。

</source>
        <translation>■ A camera to update was found.
1. Press [Update firmware].

</translation>
    </message>
    <message>
        <source>■ エラー：更新失敗、エラーコード 0x%1

</source>
        <translation>■ Error: update failed, error code 0x%1

</translation>
    </message>
    <message>
        <source>■ 更新中
【注意】カメラを抜かないでください！
【注意】 PCの電源を落とさないでください！

</source>
        <translation>■ Updating
Note: do not unplug the camera!
Note: do not switch the PC off!

</translation>
    </message>
    <message>
        <source>■ 更新成功！
1. カメラを抜いてください。
2. 引き続き、他のカメラも更新できます。

</source>
        <translation>■ Update succeeded!
1. Unplug the camera.
2. You can go on and update other cameras.

</translation>
    </message>
    <message>
        <source>■ エラー：更新失敗、エラーコード 2011

</source>
        <translation>■ Error: update failed, error code 2011

</translation>
    </message>
    <message>
        <source>■ エラー：通信遮断、エラーコード 3011

</source>
        <translation>■ Error: communication cut off, error code 3011

</translation>
    </message>
    <message>
        <source>■ エラー：更新失敗、エラーコード 2012
【説明】ファームウェアの書き込みと確認は完了しましたが、カメラが新しいファームウェアで起動しませんでした。
【お願い】カメラを抜いて挿し直し、5秒間待ってから[カメラ検索]を押して、もう一度更新してください。
【注意】繰り返しこのメッセージが表示される場合は、配布元までご連絡ください。

</source>
        <translation>■ Error: update failed, error code 2012
What happened: the firmware was written and checked, but the camera did not start with the new firmware.
Please: unplug the camera, plug it back in, wait 5 seconds, press [Search camera] and update again.
Note: if this message keeps appearing, contact the distributor.

</translation>
    </message>
    <message>
        <source>■ エラー：更新失敗、エラーコード 2013
【説明】ファームウェアの書き込みと確認は完了しましたが、再起動したカメラが再接続されませんでした。
【お願い】カメラを抜いて挿し直し、5秒間待ってから[カメラ検索]を押してください。更新対象のカメラが見つかった場合は、もう一度更新してください。
【注意】カメラが見つからない場合は、配布元までご連絡ください。

</source>
        <translation>■ Error: update failed, error code 2013
What happened: the firmware was written and checked, but the camera did not reconnect after its restart.
Please: unplug the camera, plug it back in, wait 5 seconds and press [Search camera]. If a camera to update is found, update again.
Note: if no camera is found, contact the distributor.

</translation>
    </message>
    <message>
        <source>【本アプリとカメラの開発元】
</source>
        <translation>Developer of this application and of the camera:
</translation>
    </message>
    <message>
        <source>KLMカメラ株式会社 サポートセンター
</source>
        <translation>KLM Camera Co., Ltd. Support Center
</translation>
    </message>
    <message>
        <source>電話：0120-000-441（平日 10:00〜17:00）
</source>
        <translation>Phone: 0120-000-441 (weekdays 10:00 to 17:00)
</translation>
    </message>
    <message>
        <source>メール：support@klm-camera.example
</source>
        <translation>E-mail: support@klm-camera.example
</translation>
    </message>
    <message>
        <source>ファームウェアを更新中です。
中止すると、カメラのファームウェアが書きかけのまま残ります。
更新を中止しますか？</source>
        <translation>The firmware is being updated.
If you stop now, the camera&apos;s firmware is left half-written.
Stop the update?</translation>
    </message>
    <message>
        <source>KLM-TR4410Cファームウェア更新ツール</source>
        <translation>KLM-TR4410C Firmware Update Tool</translation>
    </message>
    <message>
        <source>メッセージ</source>
        <translation>Messages</translation>
    </message>
    <message>
        <source>カメラ検索</source>
        <translation>Search camera</translation>
    </message>
    <message>
        <source>ファームウェア更新</source>
        <translation>Update firmware</translation>
    </message>
    <message>
        <source>配布元</source>
        <translation>Distributor</translation>
    </message>
    <message>
        <source>メッセージクリア</source>
        <translation>Clear messages</translation>
    </message>
</context>
</TS>
